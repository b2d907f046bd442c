// Every time limit of the layer, and how they relate. An attempt to put a
// stream on a device (the reconnect thread's turn, FSOUND_Init's open) has
// one deadline that closing the device it replaces, the probe, the open and
// the start share: libpulse and libpipewire wait on our own loops until it,
// alsa-lib and libjack (which wait without a bound) on a helper left behind
// at it. A stop that waits for a thread is bounded by more than what that
// thread may be waiting for.
#pragma once

#include <cstdint>

namespace soundlib {

// One close; a device that will not close by then is abandoned.
constexpr int kCloseMs = 1000;
// What the servers get to answer in one attempt, every round trip together;
// one that has not answered by then is taken as absent.
constexpr int kAnswerMs = 2000;
constexpr int kAttemptMs = kCloseMs + kAnswerMs;
// After an attempt that fails, the next: a server that did not answer is
// looked for often (a refused connection costs nothing); one whose device
// would not open is asked at a modest pace.
constexpr int kLookMs = 200;
constexpr int kRetryMs = 1000;

// The streamer looks at its stop request between callbacks, between slices
// of a pushed device's events, and at least this often while it sleeps.
constexpr int64_t kStreamerSleepMaxMs = 10;
constexpr int64_t kEventSliceMs = 100;
// A device thread of the layer's own (ALSA's) waits for its device's room at
// most this long between looks at its stop request.
constexpr int kDeviceWaitMs = 50;
// A callback still running after this is stuck: the exit hook goes on
// without it, and its streamer is abandoned.
constexpr int kCallbackStuckMs = 1000;

// The stall rule: a device that takes nothing for this long is lost (its
// server died or hangs). A server that asks for blocks on its own schedule
// gets longer than a device thread that pulls every period, and any device
// longer still for its first fill (PulseAudio's null sink, idle at a 2 s
// latency, first finishes the period it is sleeping through).
constexpr int kPulledStallMs = 500;
constexpr int kPushedStallMs = 1000;
constexpr int kFirstFillMs = 3000;

// Stops, each bounded by what it waits for and kStopSlackMs to be scheduled:
// the reconnect thread may be in an attempt and then closing a device that
// would not start; the status reporter in a write to a slow disk.
constexpr int kStopSlackMs = 500;
constexpr int kReconnectorStopMs = kAttemptMs + kCloseMs + kStopSlackMs;
constexpr int kStreamerStopMs = kCallbackStuckMs + static_cast<int>(kEventSliceMs) + kStopSlackMs;
constexpr int kStatusPeriodMs = 100;
constexpr int kStatusStopMs = 1000;
// A whole shutdown: the reporter, the stream's threads, the device they
// leave and the one init opened. The exit hook waits as long for the
// library's lock, which a shutdown or an open on another thread may hold.
constexpr int kShutdownMs = kStatusStopMs + kReconnectorStopMs + kStreamerStopMs + 2 * kCloseMs;

static_assert(kLookMs < kRetryMs && kRetryMs < kAttemptMs, "absent servers are looked for more often");
static_assert(kStreamerSleepMaxMs < kEventSliceMs && kEventSliceMs < kPushedStallMs, "stalls are seen in time");
static_assert(kPulledStallMs < kPushedStallMs && kPushedStallMs < kFirstFillMs, "the stall rule's order");
static_assert(kDeviceWaitMs < kPulledStallMs && kDeviceWaitMs < kCloseMs, "a device thread stops within a close");

} // namespace soundlib
