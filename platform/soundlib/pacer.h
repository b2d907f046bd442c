// A schedule of ticks a fixed number of frames apart on the monotonic clock
// (the streamer's callbacks while no device plays, the null output's pulls),
// kept however late each wake-up is; one far behind (a suspended machine)
// starts a new schedule instead of catching up in a burst.
#pragma once

#include "platform/soundlib/realtime.h"

#include <cstdint>

namespace soundlib {

class Pacer {
public:
    // framesPerTick at rate Hz.
    Pacer(int rate, uint32_t framesPerTick) : rate_(rate), framesPerTick_(framesPerTick) {}

    // A new schedule whose next tick is due at startNs (monotonic).
    void restart(int64_t startNs)
    {
        startNs_ = startNs;
        ticks_ = 0;
    }
    // When the next tick is due (monotonic ns).
    int64_t due() const { return startNs_ + framesToNs(ticks_ * framesPerTick_, rate_); }
    // The tick due has been taken.
    void advance() { ++ticks_; }
    // At nowNs: a new schedule from now when the tick due is this far behind.
    void keepUp(int64_t nowNs)
    {
        if (nowNs - due() > kRebaseNs) restart(nowNs);
    }

    static constexpr int64_t kRebaseNs = 250 * kNsPerMs;

private:
    const int rate_;
    const uint32_t framesPerTick_;
    int64_t startNs_ = 0;
    uint64_t ticks_ = 0;
};

} // namespace soundlib
