// A device in use by a stream, the converter to the device's rate and the
// ring the device empties. Built off the audio path; the streamer primes it,
// the device path empties it, and once lost neither touches its ring again.
#pragma once

#include "platform/soundlib/buffering.h"
#include "platform/soundlib/device.h"
#include "platform/soundlib/event_log.h"
#include "platform/soundlib/rate_converter.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/spsc_ring.h"
#include "platform/soundlib/timeouts.h"
#include "platform/soundlib/wakeup.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace soundlib {

struct Backend;
struct Driver;

// Counts kept across a stream's playbacks, for status queries on any thread.
// Shared, so that an abandoned playback whose device still calls it keeps them.
struct StreamCounters {
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> rendered{0};   // frames the callback made
    std::atomic<uint64_t> delivered{0};  // stream frames played, or let pass by the clock
    std::atomic<uint64_t> underruns{0};  // the layer late for the device (see SoundlibStatus)
    std::atomic<uint64_t> underrunFrames{0};
    std::atomic<uint64_t> deviceUnderflows{0};  // the backend's own buffer ran dry
    std::atomic<uint64_t> devicesAdopted{0};
    EventLog events;  // the underruns and underflows above, with their times
};

// A device opened for a stream, and its converter: none at the stream's rate.
struct OpenedDevice {
    std::unique_ptr<Device> device;
    std::unique_ptr<RateConverter> converter;
};

// What a path needs, once the machine runs again after a stop, to answer its
// device: the server's and the layer's threads woken, a block handed over:
// up to 1.8 ms on the test machines (docs/performance.md).
constexpr int64_t kAnswerAfterStopNs = 2 * kNsPerMs;

// The slack, at `rate`: the longest stop of the whole machine a device with
// `marginFrames` (Playback::marginFrames) rides through, the margin less the
// time to answer.
uint32_t slackFrames(uint32_t marginFrames, int rate);

struct Playback {
    // latencyFrames at the device's rate. Takes what `opened` holds only once
    // its own memory is allocated.
    Playback(OpenedDevice& opened, int streamRate, uint32_t blockFrames, uint32_t latencyFrames,
             std::shared_ptr<StreamCounters> counters);

    // What the device path plays: silence until the streamer has primed the
    // ring and the device has filled its own buffer, the ring from then on,
    // silence for good once the device is lost.
    enum class Phase { kStarting, kPrimed, kLost };
    std::atomic<Phase> phase{Phase::kStarting};

    // Device path: fill `frames` 4-byte frames of `out` from the ring, silence
    // for what is missing, and raise roomSignal when a block fits. No lock, no
    // allocation; a system call only to wake a streamer waiting on a late pull.
    void deviceRequest(void* out, uint32_t frames);

    // What a backend or the device path saw that may leave a silence.
    enum class Silence {
        kRingShort,  // a pull found the ring `frames` short
        kAway,       // the streamer answered a pushing server `frames` after its last answer
        kXrun,       // the backend's own buffer ran dry: PulseAudio's underflow, JACK's
                     // xrun, ALSA's underrun, a cycle PipeWire's graph played without us
    };
    // Device path (JACK's xrun: libjack's notification thread). The one place
    // that decides whose fault a silence is, counts and logs it. No lock, no
    // allocation, no system call.
    void noteSilence(Silence silence, uint64_t frames);
    // Device path (a pushed device's is the streamer): the device took `frames` at nowNs.
    void noteTaken(uint32_t frames, int64_t nowNs)
    {
        lastTakenFrames.store(frames, std::memory_order_relaxed);
        lastTakenNs.store(nowNs, std::memory_order_relaxed);
        takenFrames.fetch_add(frames, std::memory_order_release);
    }

    // Device path: begin a refill when the device, pulling at `nowNs`, is
    // back from taking nothing for longer than its buffer lasts.
    void noteRefill(int64_t nowNs);

    // The streamer's watchdog (timeouts.h): true when the device has taken
    // nothing for too long, counting from adoptedNs until it takes some.
    bool stalled(int64_t nowNs, int64_t adoptedNs) const;

    // The margin, at the device's rate: what a pushing server still holds
    // when it asks for a block; for a pulling device, one cycle of the graph
    // that pulls it: its period, rounded down to a power of two as a graph
    // rounds its cycles (pipewire-pulse serving ALSA's PulseAudio plugin
    // cycles at 256 frames for a 330-frame period).
    uint32_t marginFrames() const;

    SpscRing ring;
    std::unique_ptr<uint32_t[]> converted;  // the streamer's block at the device's rate
    const std::unique_ptr<Device> device;
    const std::unique_ptr<RateConverter> converter;  // null at the stream's rate
    const int streamRate;
    const uint32_t latencyFrames;  // the most the streamer keeps queued in the ring
    const uint32_t blockOutFrames;  // the stream's block at the device's rate
    bool hasRoomForBlock() const { return ring.fill() + blockOutFrames <= latencyFrames; }
    // Raised by the device path each time its pull leaves room for a block;
    // the streamer waits on it for a pull that did not come when due.
    Wakeup roomSignal;

    const std::shared_ptr<StreamCounters> counters;
    // Device path only: the stream's share of device frames not yet counted,
    // the silence taken before the ring's first frame, what is left of a
    // refill (noteRefill) and whether it has run short yet.
    uint64_t deliveredRemainder = 0;
    uint64_t startSilenceFrames = 0;
    uint64_t refillLeftFrames = 0;
    bool refillRanShort = false;
    // Written by the device path, read by the streamer: what the device has
    // taken, when it last took some, and how much.
    std::atomic<uint64_t> takenFrames{0};
    std::atomic<int64_t> lastTakenNs{0};
    std::atomic<uint32_t> lastTakenFrames{0};
};

// openDevice (backends.h), with a converter when the device runs at another
// rate. False with *error set (and *answered) when nothing opened by `deadline`.
bool openForStream(const Backend& backend, const Driver& driver, bool orDefault, int streamRate, Deadline deadline,
                   OpenedDevice* opened, int* error, bool* answered = nullptr);

// The playback of an opened device for the stream's block, its ring's latency
// planned by `request`. Null when memory runs out, with the device closed.
std::unique_ptr<Playback> makePlayback(OpenedDevice& opened, const BufferingRequest& request, int streamRate,
                                       uint32_t blockFrames, std::shared_ptr<StreamCounters> counters);

// What an attempt to open the output again came to.
struct Reopened {
    std::unique_ptr<Playback> playback;  // started; null when nothing plays now
    bool serverAnswered = true;          // false when the backend listed no device at all
};

// For the reconnect thread: open the output again (the same device when it
// is back, else the default) and start it, by `deadline`.
Reopened reopenPlayback(const Backend& backend, const Driver& driver, int streamRate, uint32_t blockFrames,
                        std::shared_ptr<StreamCounters> counters, Deadline deadline);

// Close the device by `deadline` and free it with what it plays from; one that
// would not close is abandoned with them. True when closed.
bool closeOrAbandon(std::unique_ptr<Playback> playback, Deadline deadline = Deadline::in(kCloseMs));
bool closeOrAbandon(std::unique_ptr<Device> device, Deadline deadline = Deadline::in(kCloseMs));

} // namespace soundlib
