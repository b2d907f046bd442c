// Records two JACK ports for the end-to-end tests, and when each cycle was
// played: PREFIX.raw holds 16-bit little-endian stereo frames, PREFIX.times
// the server's rate on its first line, then "<frame> <monotonic seconds>
// <the server's frame count>" for each cycle: the cycle's first frame, when
// the recorder got the cycle and where the server's clock stood. The time is
// read from the monotonic clock, on which the tests' witness and the layer
// log: JACK2's own clock is the raw monotonic one, which NTP's corrections
// leave behind it (0.28 s on a machine up for half a day).
// Usage: jack_record SECONDS PREFIX LEFT_PORT RIGHT_PORT
//
// The process callback only copies into memory taken before the client is
// activated. The client is never closed: libjack's close can hang after a
// server restart, and the server drops a client whose process has ended.
#include <jack/jack.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Cycle {
    size_t frame;
    timespec when;
    jack_nframes_t frameTime;
};

struct Recording {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    std::vector<int16_t> samples;  // interleaved, the whole take
    std::vector<Cycle> cycles;
    // The process callback's alone until `done` is raised.
    size_t frames = 0;
    size_t cyclesUsed = 0;
    int settleCycles = 0;
    std::atomic<bool> done{false};
};

int16_t toSample(float x)
{
    // The layer hands JACK sample / 32768: this gives the sample back exactly.
    const float scaled = std::nearbyint(x * 32768.0f);
    return static_cast<int16_t>(scaled > 32767.0f ? 32767.0f : scaled < -32768.0f ? -32768.0f : scaled);
}

int process(jack_nframes_t nframes, void* arg)
{
    Recording& r = *static_cast<Recording*>(arg);
    if (r.done.load(std::memory_order_relaxed)) return 0;
    // The first cycles after the ports are connected may still carry what
    // they held before.
    if (r.settleCycles > 0) {
        --r.settleCycles;
        return 0;
    }
    if (r.cyclesUsed < r.cycles.size()) {
        Cycle& cycle = r.cycles[r.cyclesUsed++];
        cycle.frame = r.frames;
        clock_gettime(CLOCK_MONOTONIC, &cycle.when);
        cycle.frameTime = jack_last_frame_time(r.client);
    }
    const auto* left = static_cast<const float*>(jack_port_get_buffer(r.ports[0], nframes));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(r.ports[1], nframes));
    const size_t room = r.samples.size() / 2 - r.frames;
    const size_t n = nframes < room ? nframes : room;
    for (size_t i = 0; i < n; ++i) {
        r.samples[2 * (r.frames + i)] = toSample(left[i]);
        r.samples[2 * (r.frames + i) + 1] = toSample(right[i]);
    }
    r.frames += n;
    if (r.frames >= r.samples.size() / 2) r.done.store(true, std::memory_order_release);
    return 0;
}

bool write(const std::string& path, const Recording& r, jack_nframes_t rate)
{
    std::FILE* raw = std::fopen((path + ".raw").c_str(), "wb");
    if (!raw) return false;
    const bool wrote = std::fwrite(r.samples.data(), sizeof(int16_t), r.frames * 2, raw) == r.frames * 2;
    if (std::fclose(raw) != 0 || !wrote) return false;
    std::FILE* times = std::fopen((path + ".times").c_str(), "w");
    if (!times) return false;
    std::fprintf(times, "%u\n", rate);
    for (size_t i = 0; i < r.cyclesUsed; ++i)
        std::fprintf(times, "%zu %lld.%06ld %u\n", r.cycles[i].frame, static_cast<long long>(r.cycles[i].when.tv_sec),
                     r.cycles[i].when.tv_nsec / 1000, r.cycles[i].frameTime);
    return std::fclose(times) == 0;
}

int fail(const char* what)
{
    std::fprintf(stderr, "jack_record: %s\n", what);
    std::fflush(stderr);
    _exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fputs("usage: jack_record SECONDS PREFIX LEFT_PORT RIGHT_PORT\n", stderr);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    static Recording r;
    r.client = jack_client_open("fmscope_record", JackNoStartServer, nullptr);
    if (!r.client) return fail("no JACK server");
    const jack_nframes_t rate = jack_get_sample_rate(r.client);
    const size_t frames = static_cast<size_t>(seconds * rate);
    r.samples.assign(frames * 2, 0);
    r.cycles.assign(frames / 16 + 16, Cycle{});
    r.settleCycles = static_cast<int>(rate / 4 / jack_get_buffer_size(r.client)) + 1;  // a quarter second
    const char* names[2] = {"in_left", "in_right"};
    for (int i = 0; i < 2; ++i) {
        r.ports[i] = jack_port_register(r.client, names[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!r.ports[i]) return fail("cannot register a port");
    }
    if (jack_set_process_callback(r.client, &process, &r) != 0 || jack_activate(r.client) != 0)
        return fail("cannot activate");
    // A sink's ports reach a client a moment after the sink is made, and
    // PipeWire's JACK answers a connect only as its graph gets to it: both
    // are given a few seconds.
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 2; ++i) {
        int error;
        while ((error = jack_connect(r.client, argv[3 + i], jack_port_name(r.ports[i]))) != 0 && error != EEXIST) {
            if (std::chrono::steady_clock::now() > connectBy) return fail("cannot connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 10);
    while (!r.done.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > giveUp) return fail("the server stopped calling");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!write(argv[2], r, rate)) return fail("cannot write the take");
    std::fflush(nullptr);
    _exit(0);
}
