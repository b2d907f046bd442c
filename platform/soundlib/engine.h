// The stream engine: a streamer thread that calls the program's stream
// callback and feeds what comes out to the device in use. A pulled device
// empties a ring the streamer keeps topped up (through a rate converter when
// the device runs at another rate); a pushed device has its event loop run
// by the streamer, which renders a block whenever the server asks. With no
// device, or once it is lost, the streamer paces the callback from the
// monotonic clock, so the window it draws keeps moving, until a new device
// is offered.
#pragma once

#include "audio/fsound.h"
#include "platform/soundlib/device.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace soundlib {

class Engine final : private BlockSource {
public:
    // blockFrames per callback, at streamRate. Allocates all the streamer
    // uses.
    Engine(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
           uint32_t blockFrames);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Control thread. Start the streamer, on the clock until a sink is
    // offered. False when its thread could not be started.
    bool start();
    // Control thread. Ask the streamer to end and wait at most timeoutMs;
    // true when it has (its sinks may then be taken back, the engine freed).
    bool stop(int timeoutMs);

    // Control or reconnect thread, only while needsSink(): hand over a
    // started sink, which the streamer primes and plays into from its next
    // turn.
    void offer(Sink* sink);
    // True when the streamer has no sink in use or on offer, and the one
    // it let go of last has been taken back.
    bool needsSink() const
    {
        return sinkWanted_.load(std::memory_order_acquire) && !lost_.load(std::memory_order_acquire);
    }
    // Control thread, while needsSink(): a sink whose device would not start
    // (its server went away since it was opened) is handed over as lost, for
    // the reconnect side to close and replace.
    void handOverLost(Sink* sink)
    {
        sink->lost.store(true, std::memory_order_release);
        lost_.store(sink, std::memory_order_release);
    }
    // A sink the streamer has let go of (failed, stalled), for the caller to
    // close and free; null when there is none.
    Sink* takeLost() { return lost_.exchange(nullptr, std::memory_order_acq_rel); }
    // After stop(): the sinks the engine still holds (in use, on offer),
    // for closing. Null where there is none.
    void takeSinks(Sink** inUse, Sink** onOffer);

    // Any thread, an exit handler too: no callback starts after this
    // returns, and none is still running unless the caller is the
    // callback's own thread. Takes no lock and does not time out.
    void blockCallbacks();

    uint32_t blockFrames() const override { return block_; }
    int streamRate() const { return rate_; }
    StreamCounters& counters() { return counters_; }
    const StreamCounters& counters() const { return counters_; }

    // What the streamer plays into, for status readers.
    struct Playing {
        bool toDevice;       // a sink is primed and in use
        int deviceRate;      // Hz; 0 while on the clock
        double bufferingMs;  // of the sink in use, or of the last one
        uint32_t leadFrames; // the ring's lead at the device's rate
        uint32_t converterDelayFrames;
        uint32_t backendFrames;
    };
    Playing playing() const;

private:
    // For pushed devices: a block rendered is a block handed to the device.
    bool renderBlock(uint32_t* frames) override;
    bool render(uint32_t* frames);
    void streamerMain();
    void adopt(Sink* sink);
    void letGo();
    bool pulledSinkLost(const Sink& sink, int64_t now) const;
    void topUp(Sink& sink);
    int64_t nextPullDelayNs(const Sink& sink) const;
    int64_t paceFromClock(int64_t now);

    FSOUND_STREAM* const handle_;
    const FSOUND_STREAMCALLBACK callback_;
    void* const userData_;
    const int rate_;
    const uint32_t block_;
    const std::unique_ptr<uint32_t[]> scratch_;  // the streamer's block for the callback

    std::thread streamer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streamerDone_{false};

    // Sinks change hands through these: offered_ from the control side to
    // the streamer, lost_ back. current_ is the streamer's alone.
    std::atomic<Sink*> offered_{nullptr};
    std::atomic<Sink*> lost_{nullptr};
    std::atomic<bool> sinkWanted_{true};
    Sink* current_ = nullptr;
    int64_t adoptedNs_ = 0;  // streamer only

    // The clock's schedule while no device plays (streamer only).
    int64_t clockStartNs_ = 0;
    uint64_t clockBlocks_ = 0;

    // Exit: blockCallbacks() raises blocked_ before it looks at inCallback_;
    // the streamer raises inCallback_ before it looks at blocked_. Both
    // sequentially consistent, so at least one of them sees the other.
    std::atomic<bool> blocked_{false};
    std::atomic<bool> inCallback_{false};
    std::atomic<std::thread::id> streamerId_{};

    StreamCounters counters_;
    // Status of the sink in use (streamer writes, anyone reads).
    std::atomic<bool> toDevice_{false};
    std::atomic<int> deviceRate_{0};
    std::atomic<uint32_t> leadFrames_{0};
    std::atomic<uint32_t> converterDelay_{0};
    std::atomic<uint32_t> backendFrames_{0};
};

} // namespace soundlib
