// Brings a stream back onto its output after the device is lost: a server
// that died or hangs, an unplugged card. One thread per playing stream
// sleeps until the streamer lets a device go, closes it, and opens one
// again, quietly, until it succeeds; the stream plays on the clock
// meanwhile. Each turn is one attempt with one deadline (timeouts.h). A
// server that does not answer is looked for often (kLookMs), so the stream
// is back soon after it does; one that answers but whose device will not
// open is asked at a modest pace (kRetryMs). Nothing grows per attempt: the
// thread is the same, and each attempt frees what it made when it fails.
#pragma once

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/handover.h"
#include "platform/soundlib/playback.h"

#include <functional>
#include <memory>

namespace soundlib {

class Reconnector {
public:
    // Opens the output again by the deadline: a started playback, or none
    // and why.
    using Reopen = std::function<Reopened(Deadline)>;

    Reconnector(Handover& handover, Reopen reopen);
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // Control thread. False when the thread could not be started.
    bool start();
    // Control thread. End the thread, waiting for an attempt in progress
    // (kReconnectorStopMs); true when it has ended.
    bool stop();

private:
    void run();

    Handover& handover_;
    const Reopen reopen_;
    BoundedThread thread_;
};

} // namespace soundlib
