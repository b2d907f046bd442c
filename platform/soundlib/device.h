// An open output on one backend, at the device's own rate. It pulls (its own
// thread calls Playback::deviceRequest once per period: ALSA, JACK, PipeWire,
// the null output) or is pushed (the streamer runs its event loop and writes
// blocks when the server asks: PulseAudio).
#pragma once

#include "platform/soundlib/buffering.h"
#include "platform/soundlib/realtime.h"

#include <atomic>
#include <cstdint>

namespace soundlib {

struct Playback;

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
    // Only once close() has returned true: a device that would not close is
    // abandoned, never freed.
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The device's figures (buffering.h), one by one.
    int rate() const { return rate_; }
    uint32_t bufferFrames() const { return bufferFrames_; }
    uint32_t periodFrames() const { return periodFrames_; }
    DeviceFigures figures() const { return {rate_, periodFrames_, bufferFrames_, pushed()}; }

    // Control or reconnect thread, by `deadline`: pulled devices start calling
    // playback.deviceRequest(). False when the backend refuses or is late.
    virtual bool start(Playback& playback, Deadline deadline) = 0;
    // Control or reconnect thread. Stop and close by `deadline`; false when
    // the backend would not: the device may still call its playback.
    virtual bool close(Deadline deadline) = 0;

    // Pushed devices only, on the streamer: run the device's events until
    // deadlineNs, writing blocks from `source` whenever the server asks and
    // noting them as taken. False once the device has failed.
    virtual bool pushed() const { return false; }
    virtual bool iterate(BlockSource& /*source*/, int64_t /*deadlineNs*/) { return false; }

    // Set by the backend's threads when it reports a fatal error.
    std::atomic<bool> failed{false};

protected:
    Device() = default;

    int rate_ = 0;
    uint32_t bufferFrames_ = 0;
    uint32_t periodFrames_ = 0;
};

} // namespace soundlib
