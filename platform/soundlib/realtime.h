// Time and scheduling helpers for the layer's threads.
#pragma once

#include <cstdint>

namespace soundlib {

constexpr int64_t kNsPerMs = 1000 * 1000;
constexpr int64_t kNsPerSec = 1000 * kNsPerMs;

// Monotonic clock in nanoseconds (a vDSO read: no system call).
int64_t monotonicNs();

// ns taken by `frames` at `rate` Hz, exact, no overflow.
inline int64_t framesToNs(uint64_t frames, int rate)
{
    const uint64_t r = static_cast<uint64_t>(rate);
    return static_cast<int64_t>(frames / r * kNsPerSec + frames % r * kNsPerSec / r);
}

inline double framesToMs(uint64_t frames, int rate) { return 1000.0 * static_cast<double>(frames) / rate; }

// Frames at `toRate` that cover `frames` at `fromRate`, rounded up.
inline uint32_t framesAtRate(uint32_t frames, int fromRate, int toRate)
{
    const uint64_t from = static_cast<uint64_t>(fromRate);
    return static_cast<uint32_t>((uint64_t{frames} * static_cast<uint64_t>(toRate) + from - 1) / from);
}

// A point on the monotonic clock by which a wait must end: the whole of an
// attempt to open a device, or one close. Copied freely; any thread.
struct Deadline {
    int64_t ns;

    // timeoutMs from now.
    static Deadline in(int64_t timeoutMs) { return {monotonicNs() + timeoutMs * kNsPerMs}; }
    // What is left, never below zero.
    int64_t leftNs() const
    {
        const int64_t left = ns - monotonicNs();
        return left > 0 ? left : 0;
    }
    bool passed() const { return leftNs() == 0; }
};

void sleepNs(int64_t ns);
// Sleep until a monotonic deadline (absolute, so a loop of them keeps its
// pace however late each wake-up is).
void sleepUntilNs(int64_t deadline);

// Poll `done` every pollNs until it holds or `deadline` passes; true when it
// held. For waits off the audio path that nothing can signal.
template <typename Done> bool pollUntil(Done done, Deadline deadline, int64_t pollNs = kNsPerMs)
{
    while (!done()) {
        if (deadline.passed()) return false;
        sleepNs(pollNs);
    }
    return true;
}

// Real-time class at `realtimePriority` where allowed (root, or an rtprio
// limit), else a high CFS weight where allowed (a nice limit), else nothing;
// the kernel's real-time throttling still bounds a thread that would not yield.
void raisePriority(int realtimePriority, int nice);

// The real-time priorities of the layer's threads: a device thread only
// copies, so it runs above the streamer, which renders and draws; drawing
// never delays a device.
constexpr int kDevicePriority = 10;
constexpr int kStreamerPriority = 5;
constexpr int kRaisedNice = -15;

// Holds the calling thread at a device thread's priority for its scope: the
// threads a backend library starts meanwhile keep it for their life, as one
// may carry the audio (ALSA's PulseAudio plugin runs libpulse's loop on one).
class DevicePriorityScope {
public:
    DevicePriorityScope();
    ~DevicePriorityScope();
    DevicePriorityScope(const DevicePriorityScope&) = delete;
    DevicePriorityScope& operator=(const DevicePriorityScope&) = delete;

private:
    int policy_;
    int priority_;
    int nice_;
};

} // namespace soundlib
