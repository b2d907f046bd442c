// The streamer: one thread per playing stream that calls the program's callback
// and tops up a pulled device's ring (through a rate converter), or runs a
// pushed device's event loop. With no device it paces the callback from the
// clock, so the window it draws keeps moving.
#pragma once

#include "audio/fsound.h"
#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/device.h"
#include "platform/soundlib/handover.h"
#include "platform/soundlib/pacer.h"
#include "platform/soundlib/playback.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace soundlib {

class Streamer final : private BlockSource {
public:
    // blockFrames per callback, at streamRate. Allocates all it uses.
    Streamer(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
             uint32_t blockFrames);
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Control thread. Start the streamer, on the clock; false if it could not.
    bool start();
    // Control thread. Ask the streamer to end and wait for it; true when it
    // has. One that would not end is abandoned with its stream.
    bool stop();

    Handover& handover() { return handover_; }

    // Any thread, the exit hook too: no callback starts after this returns.
    // Waits until `deadline` for one running on another thread to return;
    // false when it has not. Takes no lock.
    bool blockCallbacks(Deadline deadline);

    uint32_t blockFrames() const override { return block_; }
    const StreamCounters& counters() const { return *counters_; }
    // For the stream's playbacks, which share the counters.
    const std::shared_ptr<StreamCounters>& sharedCounters() { return counters_; }

    // What the streamer plays into (the playback in use, or the last one), for
    // status readers (any thread). Frames at the device's rate.
    struct Playing {
        bool toDevice;  // a playback is primed and in use
        int deviceRate;  // Hz; 0 before the first
        uint32_t latencyFrames;  // the ring's
        uint32_t converterDelayFrames;
        uint32_t backendFrames;
        uint32_t marginFrames;  // Playback::marginFrames
    };
    Playing playing() const;

private:
    // For pushed devices: a block rendered is a block handed to the device.
    bool renderBlock(uint32_t* frames) override;
    bool render(uint32_t* frames);
    void run();
    void adopt(Playback* playback);
    void markLost();
    // Renders into the ring until no block fits; false when callbacks are blocked.
    bool topUp(Playback& playback);
    int64_t roomDueInNs(const Playback& playback) const;
    void waitForRoom(Playback& playback);
    int64_t paceFromClock(int64_t now);

    FSOUND_STREAM* const handle_;
    const FSOUND_STREAMCALLBACK callback_;
    void* const userData_;
    const int rate_;
    const uint32_t block_;
    const std::unique_ptr<uint32_t[]> scratch_;  // the streamer's block for the callback

    BoundedThread thread_;
    Handover handover_;
    // The streamer's alone: the playback in use (the hand-over's while in
    // use), when it was adopted, and the clock's schedule while none plays.
    Playback* current_ = nullptr;
    int64_t adoptedNs_ = 0;
    Pacer pacer_;

    // Exit: blockCallbacks() raises blocked_ before it looks at inCallback_;
    // the streamer raises inCallback_ before it looks at blocked_. Both
    // sequentially consistent, so at least one of them sees the other.
    std::atomic<bool> blocked_{false};
    std::atomic<bool> inCallback_{false};

    const std::shared_ptr<StreamCounters> counters_;
    // Status of the playback in use (streamer writes, anyone reads).
    std::atomic<bool> toDevice_{false};
    std::atomic<int> deviceRate_{0};
    std::atomic<uint32_t> latencyFrames_{0};
    std::atomic<uint32_t> converterDelay_{0};
    std::atomic<uint32_t> backendFrames_{0};
    std::atomic<uint32_t> marginFrames_{0};
};

} // namespace soundlib
