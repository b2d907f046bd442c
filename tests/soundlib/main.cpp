// Test runner; `--child=NAME` runs one scenario that needs a process of its
// own (process exit, a console that must stay silent) instead of the tests.
#include "helpers.h"

#include "audio/fsound.h"
#include "platform/soundlib/backends.h"
#include "platform/soundlib/library.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <mutex>
#include <string>
#include <thread>

namespace {

// List every output type's drivers and try to open them. Exit status 0 when
// JACK (not running for this child) lists none.
int probeEverything()
{
    int jackDrivers = -1;
    for (int output : {0, 1, 2, 6, 7, 3, -1}) {
        FSOUND_SetOutput(output);
        const int count = FSOUND_GetNumDrivers();
        for (int i = 0; i < count; ++i) FSOUND_GetDriverName(i);
        if (FSOUND_GetOutput() == 7) jackDrivers = count;
    }
    FSOUND_SetOutput(7);
    if (FSOUND_Init(44100, 32, 0)) return 2;
    return jackDrivers == 0 ? 0 : 3;
}

std::atomic<bool> tornDown{false};

// Stands for the program's video shutdown, registered at exit before the
// stream exists: no callback may come after it.
void teardown() { tornDown.store(true); }

fsound_bool exitCallback(FSOUND_STREAM*, void* buffer, int length, void*)
{
    if (tornDown.load()) _exit(42);
    std::memset(buffer, 0, static_cast<size_t>(length));
    return 1;
}

// Play on `output` and leave through exit() after `ms` while everything
// runs. 3 when the output could not be opened.
int playThenExit(int output, int ms)
{
    std::atexit(&teardown);
    if (!FSOUND_SetOutput(output) || !FSOUND_Init(44100, 32, 0)) return 3;
    FSOUND_STREAM* stream = FSOUND_Stream_Create(&exitCallback, 65536, 0x01000150, 44100, nullptr);
    if (FSOUND_Stream_Play(0, stream) == -1) return 4;
    usleep(static_cast<useconds_t>(ms) * 1000);
    std::exit(0);
}

// Leaves with 44 when a thread of the layer still runs: registered before
// the layer's exit hook, it runs after it.
void noLayerThreadLeft()
{
    if (!layerThreads().empty()) _exit(44);
}

std::atomic<bool> libraryHeld{false};

// Play on the null output and leave through exit() while another thread
// holds the library's lock for `ms` (as the status reporter or a C call on
// another thread may): the hook still stops the stream's threads.
int exitWhileLibraryHeld(int ms)
{
    std::atexit(&noLayerThreadLeft);
    if (!FSOUND_SetOutput(0) || !FSOUND_Init(44100, 32, 0)) return 3;
    FSOUND_STREAM* stream = FSOUND_Stream_Create(&exitCallback, 65536, 0x01000150, 44100, nullptr);
    if (FSOUND_Stream_Play(0, stream) == -1) return 4;
    std::thread([ms] {
        const std::lock_guard<std::mutex> lock(soundlib::library().mutex);
        libraryHeld.store(true);
        usleep(static_cast<useconds_t>(ms) * 1000);
    }).detach();
    while (!libraryHeld.load()) usleep(1000);
    std::exit(0);
}

// libjack's threads, as they end: asynchronously cancellable, each ends
// through pthread_exit a moment after it is let go, while the main thread
// cancels them all a moment after letting them go.
constexpr int kEndingThreads = 8;
std::atomic<int> endingReady{0};
std::atomic<bool> endingGo{false};
unsigned endingSpins[kEndingThreads + 1];  // each thread's moment, then the canceller's

void spin(unsigned n)
{
    for (volatile unsigned i = 0; i < n; i = i + 1) {}
}

void* endAfterAMoment(void* arg)
{
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    const unsigned moment = endingSpins[reinterpret_cast<intptr_t>(arg)];
    endingReady.fetch_add(1);
    while (!endingGo.load()) {}
    spin(moment);
    pthread_exit(nullptr);
}

void* nothing(void*) { return nullptr; }

// The moments come from `seed`. 0 once a thread start and the exit have gone
// through afterwards.
int cancelThreadsAsTheyEnd(unsigned seed)
{
    soundlib::quietLibraries();
    std::minstd_rand random(seed);
    for (unsigned& moment : endingSpins) moment = static_cast<unsigned>(random() % 1000);
    pthread_t threads[kEndingThreads];
    for (intptr_t i = 0; i < kEndingThreads; ++i)
        if (pthread_create(&threads[i], nullptr, &endAfterAMoment, reinterpret_cast<void*>(i))) return 2;
    while (endingReady.load() < kEndingThreads) {}
    endingGo.store(true);
    spin(endingSpins[kEndingThreads]);
    for (pthread_t thread : threads) pthread_cancel(thread);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    pthread_t after;
    if (pthread_create(&after, nullptr, &nothing, nullptr)) return 3;
    pthread_join(after, nullptr);
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    selfPath = argv[0];
    if (argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0) {
        const std::string name = argv[1] + 8;
        if (name == "probe") return probeEverything();
        // exit:OUTPUT[:MS]
        if (name.rfind("exit:", 0) == 0) {
            const char* ms = std::strchr(name.c_str() + 5, ':');
            return playThenExit(std::atoi(name.c_str() + 5), ms ? std::atoi(ms + 1) : 300);
        }
        // exit-library-held:MS
        if (name.rfind("exit-library-held:", 0) == 0) return exitWhileLibraryHeld(std::atoi(name.c_str() + 18));
        // cancel-as-ending:SEED
        if (name.rfind("cancel-as-ending:", 0) == 0)
            return cancelThreadsAsTheyEnd(static_cast<unsigned>(std::atoi(name.c_str() + 17)));
        return 99;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
