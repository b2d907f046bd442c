// Brings a stream back onto its output after the device is lost: a server
// that died or hangs, an unplugged card. One thread per playing stream
// sleeps until the streamer lets a device go, closes it, and opens one
// again at a steady, modest pace, quietly, until it succeeds; the stream
// plays on the clock meanwhile. Nothing grows per attempt: the thread is the
// same, and each attempt frees what it made when it fails.
#pragma once

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/handover.h"
#include "platform/soundlib/playback.h"

#include <functional>
#include <memory>

namespace soundlib {

class Reconnector {
public:
    // Opens the output again and returns a started playback, or null.
    using Reopen = std::function<std::unique_ptr<Playback>()>;

    Reconnector(Handover& handover, Reopen reopen);
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // Control thread. False when the thread could not be started.
    bool start();
    // Control thread. End the thread, waiting at most timeoutMs for an
    // attempt in progress; true when it has ended.
    bool stop(int timeoutMs);

    // How long the thread waits between attempts that fail.
    static constexpr int kRetryMs = 1000;

private:
    void run();

    Handover& handover_;
    const Reopen reopen_;
    BoundedThread thread_;
};

} // namespace soundlib
