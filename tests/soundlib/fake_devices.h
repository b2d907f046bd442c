// Devices without a server, for driving the streamer and the reconnect
// thread through what real servers do only now and then: a pulled device
// whose own thread takes a period at a time, a pushed one whose "server"
// asks for blocks, both of which can stall, fail, refuse to start or hang
// in close; and a backend entry that opens them, whose server can be down
// or slow to answer. They are real Device classes: the layer's own code
// opens, plays, watches, closes and abandons them.
#pragma once

#include "platform/soundlib/backends.h"
#include "platform/soundlib/playback.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fake {

// What the test decides about one device, and what the device saw. Shared
// with the test and outliving the device: one that will not close is
// abandoned, never freed.
struct DeviceScript {
    // Decided by the test, any time.
    // Takes nothing while set (a server that hangs); a pulled device then
    // refills its whole buffer at once.
    std::atomic<bool> stall{false};
    std::atomic<bool> fail{false};   // reports a fatal error (a server that died)
    // Decided before the device opens.
    bool refuseStart = false;  // start() fails (the server left since the open)
    bool hangInClose = false;  // close() never finishes (a server that hangs)

    // Seen by the device.
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> freed{false};
    std::atomic<uint64_t> frames{0};  // ramp frames taken (nonzero ones)
    std::atomic<uint64_t> gaps{0};    // silent frames between ramp frames
    std::atomic<uint64_t> breaks{0};  // ramp frames that do not follow on from the one before
    // When the first gaps ended (monotonic seconds), for the gate.
    static constexpr size_t kGapTimes = 16;
    std::array<std::atomic<double>, kGapTimes> gapEnds{};
    std::atomic<size_t> gapsTimed{0};

    // Device path: note what the device took.
    void take(const uint32_t* frames, uint32_t count);

private:
    uint32_t last_ = 0;           // device path only
    uint64_t pendingSilence_ = 0;  // device path only
};

// The fake server behind kBackend: whether it answers, how long an open
// takes, what kind of device the next open makes, and every device it made.
struct Server {
    std::atomic<bool> up{true};
    std::atomic<bool> refuseOpen{false};  // up, but its device will not open
    std::atomic<int> openDelayMs{0};
    std::atomic<int> attempts{0};  // probes: each open looks for its device first
    bool pushed = false;
    int rate = 44100;
    uint32_t period = 256;  // frames per pull (pulled) or per request (pushed)
    // A pulled device's buffer in periods; when more than one, the device
    // fills it all at once the moment the ring is primed, as the ALSA
    // device fills its buffer before the device starts.
    uint32_t bufferPeriods = 1;
    // The next device's script; each open takes it and puts a fresh one here.
    std::shared_ptr<DeviceScript> next = std::make_shared<DeviceScript>();

    std::shared_ptr<DeviceScript> device(size_t index);  // null until opened
    size_t devices();
    void reset();

    std::mutex mutex;  // guards made
    std::vector<std::shared_ptr<DeviceScript>> made;
};

Server& server();

// The backend entry: one device, "fake", while the server is up.
extern const soundlib::Backend kBackend;
extern const soundlib::Driver kDriver;

} // namespace fake
