// An open output on one backend, at the device's own rate, and the Sink
// that connects it to the stream: the ring the device empties and the
// converter that fills it at the device's rate.
//
// A device either pulls (its own thread calls Sink::deviceRequest once per
// period: ALSA, JACK, the null output) or is pushed (the streamer runs the
// device's event loop and writes blocks when the server asks: PulseAudio).
#pragma once

#include "platform/soundlib/rate_converter.h"
#include "platform/soundlib/spsc_ring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace soundlib {

struct Sink;

// Counts kept across the sinks a stream plays through, updated by the
// device path and the streamer, read by status queries from any thread.
struct StreamCounters {
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> rendered{0};   // frames the callback made
    std::atomic<uint64_t> delivered{0};  // stream frames played, or let pass by the clock
    std::atomic<uint64_t> underruns{0};  // the layer late for the device (see SoundlibStatus)
    std::atomic<uint64_t> underrunFrames{0};
    std::atomic<uint64_t> deviceUnderflows{0};  // the backend's own buffer ran dry
    std::atomic<uint64_t> sinksAdopted{0};
};

// What a pushed device writes: the stream's blocks, rendered on demand.
class BlockSource {
public:
    virtual uint32_t blockFrames() const = 0;
    // Render the next block into `frames` (room for blockFrames()). False
    // when no block may be made (the process is exiting).
    virtual bool renderBlock(uint32_t* frames) = 0;

protected:
    ~BlockSource() = default;
};

class Device {
public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Frames per second the device runs at.
    int rate() const { return rate_; }
    // Frames the backend buffers after the layer hands them over.
    uint32_t bufferFrames() const { return bufferFrames_; }
    // Most frames the device takes in one pull.
    uint32_t periodFrames() const { return periodFrames_; }

    // Control or reconnect thread. Pull devices start calling
    // sink.deviceRequest() from their own thread; until the sink is primed
    // they get silence. False when the backend refuses.
    virtual bool start(Sink& sink) = 0;
    // Control or reconnect thread. Stop and close within timeoutMs; false
    // when the backend would not (the device may still call its sink, so
    // neither may be freed).
    virtual bool close(int timeoutMs) = 0;

    // Pushed devices only: run the device's events on the streamer until
    // deadlineNs (monotonic), writing blocks from `source` whenever the
    // server asks. False once the device is lost (server gone or stalled).
    virtual bool pushed() const { return false; }
    virtual bool pump(BlockSource& source, int64_t deadlineNs)
    {
        (void)source;
        (void)deadlineNs;
        return false;
    }

    // Set by the backend's threads when it reports a fatal error.
    std::atomic<bool> failed{false};

protected:
    Device() = default;

    int rate_ = 0;
    uint32_t bufferFrames_ = 0;
    uint32_t periodFrames_ = 0;
};

// One device in use by the stream. Built off the audio path (it allocates
// the ring and the converter); the streamer primes it, the device path
// empties it, and once lost neither touches it again.
struct Sink {
    // leadFrames: most frames the streamer keeps queued, at the device's rate.
    Sink(std::unique_ptr<Device> dev, std::unique_ptr<RateConverter> conv, int streamRate,
         uint32_t blockFrames, uint32_t leadFrames, StreamCounters& counters);

    // Device path: fill `frames` 4-byte frames of `out` from the ring,
    // silence for what is missing (and all of it before the sink is primed
    // or after it is lost). No lock, no allocation, no system call.
    void deviceRequest(void* out, uint32_t frames);

    const std::unique_ptr<Device> device;
    const std::unique_ptr<RateConverter> converter;  // null at the stream's rate
    const int streamRate;
    const uint32_t leadFrames;
    SpscRing ring;
    std::unique_ptr<uint32_t[]> converted;  // the streamer's block at the device's rate

    std::atomic<bool> primed{false};  // the streamer has filled the ring: play from it
    std::atomic<bool> lost{false};    // failed or stalled: the streamer let it go

    StreamCounters& counters;
    // Device path only: the stream's share of device frames not yet counted.
    uint64_t deliveredRemainder = 0;
    // Written by the device path, read by the streamer's watchdog: when the
    // device last pulled, and how much.
    std::atomic<uint64_t> pulledFrames{0};
    std::atomic<int64_t> lastPullNs{0};
    std::atomic<uint32_t> lastPullFrames{0};
};

// Monotonic clock in nanoseconds (a vDSO read: no system call).
int64_t monotonicNs();

// Run `work` on a helper thread and wait at most timeoutMs for it: closing a
// backend joins its threads, which a hung server can hold for ever. False,
// with the helper left to finish on its own, when it did not finish in time
// or could not be started. Never on the audio path.
bool finishWithin(int timeoutMs, std::function<void()> work);

} // namespace soundlib
