// The window's cost alone, for comparing SDL 1.2 libraries under one X
// server (scripts/measure-window): the program's window opened as the
// program opens it, then cleared and flipped FLIPS times a second for
// SECONDS, as each stream callback does, with nothing else drawn. At the end
// it prints the CPU time its threads took meanwhile (the scheduler's own
// count, exact for a thread that wakes often), the X server's being
// measured apart:
//     flips <n> cpu_s <seconds> wall_s <seconds>
// Usage: window_flips FLIPS SECONDS
#include <SDL.h>

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/window_setup.h"
#include "display/surface.h"

namespace {

// Nanoseconds on a CPU of every thread of this process alive now
// (/proc/self/task/*/schedstat, first field).
long long threadsCpuNs()
{
    long long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/schedstat";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
            std::fclose(f);
        }
    }
    closedir(tasks);
    return total;
}

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FLIPS SECONDS\n", argv[0]);
        return 2;
    }
    const long flips = std::atol(argv[1]);
    const long seconds = std::atol(argv[2]);
    if (flips <= 0 || seconds <= 0) return 2;

    prepareWindowEnvironment();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_Surface* screen = SDL_SetVideoMode(640, 480, 0, SDL_ANYFORMAT);
    if (!screen) {
        std::fprintf(stderr, "window_flips: %s\n", SDL_GetError());
        return 1;
    }
    const long stepNs = 1000000000L / flips;
    const long long cpuBefore = threadsCpuNs();
    const double wallBefore = monotonicSeconds();
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long i = 0; i < flips * seconds; ++i) {
        clearSurface(screen);
        SDL_Flip(screen);
        due.tv_nsec += stepNs;
        if (due.tv_nsec >= 1000000000L) {
            due.tv_nsec -= 1000000000L;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    std::printf("flips %ld cpu_s %.4f wall_s %.3f\n", flips * seconds,
                static_cast<double>(threadsCpuNs() - cpuBefore) / 1e9, monotonicSeconds() - wallBefore);
    SDL_Quit();
    return 0;
}
