// Every time limit of the layer, and how they relate. Whatever waits for a
// server or a thread has a bound here; a stop that waits for a thread is
// bounded by more than the longest the thread may spend before it looks at
// its stop request.
//
// An attempt to put a stream on a device (the reconnect thread's turn, or
// FSOUND_Init's open) has one deadline: closing the device it replaces,
// listing the backend's devices, opening one and starting it all end by it.
// Whatever waits for a server inside it waits only until then, on the
// layer's own loop (libpulse, libpipewire) or on a helper thread that is
// left behind at the deadline (RtAudio, libjack, whose calls take no bound).
#pragma once

#include <cstdint>

namespace soundlib {

// One close: a backend whose close waits for its server (JACK, RtAudio's
// thread in a blocking write) is left behind, abandoned, after this.
constexpr int kCloseMs = 1000;
// What the servers are given to answer within one attempt, every round trip
// of its probe, open and start together; a server that has not answered by
// then is taken as absent.
constexpr int kAnswerMs = 2000;
// One attempt: the close of the device it replaces, then the answers.
constexpr int kAttemptMs = kCloseMs + kAnswerMs;
// How long the reconnect thread waits after an attempt that fails: looking
// again for a server that did not answer costs a refused connection;
// opening again on one that answered costs the server work.
constexpr int kLookMs = 200;
constexpr int kRetryMs = 1000;

// The streamer looks at its stop request between callbacks, at least this
// often while it sleeps, and between slices of a pushed device's events.
constexpr int64_t kStreamerSleepMaxMs = 10;
constexpr int64_t kEventSliceMs = 100;
// A callback that has not returned after this is stuck: the exit hook goes
// on without it, and the streamer that runs it is abandoned.
constexpr int kCallbackStuckMs = 1000;

// The stall rule: a device that takes nothing for this long is lost (a
// server that died or hangs). A device thread pulls every period; a server
// asks for blocks on its own schedule and is given longer; any device is
// given longer still for its first fill (PulseAudio's null sink, idle at a
// 2 s latency, first finishes the period it is sleeping through).
constexpr int kPulledStallMs = 500;
constexpr int kPushedStallMs = 1000;
constexpr int kFirstFillMs = 3000;

// Bounds of the stops, each more than what it waits for, with kStopSlackMs
// for the thread to be scheduled and return. The reconnect thread may be in
// an attempt, then closing a device that would not start.
constexpr int kStopSlackMs = 500;
constexpr int kReconnectorStopMs = kAttemptMs + kCloseMs + kStopSlackMs;
constexpr int kStreamerStopMs = kCallbackStuckMs + static_cast<int>(kEventSliceMs) + kStopSlackMs;
// The status reporter writes a file ten times a second; a write to a slow
// disk may take a while.
constexpr int kStatusPeriodMs = 100;
constexpr int kStatusStopMs = 1000;
// A whole shutdown: the reporter, the stream's threads, the device they
// leave and the one init opened. The exit hook waits this long for the
// library's lock, which a shutdown or an open on another thread may hold.
constexpr int kShutdownMs = kStatusStopMs + kReconnectorStopMs + kStreamerStopMs + 2 * kCloseMs;

static_assert(kLookMs < kRetryMs && kRetryMs < kAttemptMs, "an absent server is looked for more often than it is retried");
static_assert(kEventSliceMs < kPushedStallMs, "a stall is looked for between event slices");
static_assert(kPushedStallMs < kFirstFillMs && kPulledStallMs < kPushedStallMs, "the stall rule's order");
static_assert(kStreamerSleepMaxMs < kEventSliceMs, "the streamer sleeps shorter than a slice");
static_assert(kAttemptMs >= kAnswerMs + kCloseMs, "an attempt holds a close and the answers");

} // namespace soundlib
