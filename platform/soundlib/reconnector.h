// Brings a stream back onto its output after the device is lost: a server
// that died or hangs, an unplugged card. One thread per playing stream
// closes the lost device and tries to open one again at a steady, modest
// pace, quietly, until it succeeds; the stream plays on the clock
// meanwhile. Nothing grows per attempt: the thread is the same, and each
// attempt frees what it made when it fails.
#pragma once

#include "platform/soundlib/device.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace soundlib {

class Engine;

class Reconnector {
public:
    // Opens the output again and returns a started sink, or null.
    using OpenSink = std::function<Sink*()>;
    // Frees a sink whose device has been closed (the caller's lock rules
    // apply there).
    using FreeSink = std::function<void(Sink*)>;

    Reconnector(Engine& engine, OpenSink open, FreeSink free);
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // Control thread. False when the thread could not be started.
    bool start();
    // Control thread. End the thread, waiting at most timeoutMs for an
    // attempt in progress; true when it has ended.
    bool stop(int timeoutMs);

    // How long the thread waits between looks, and between attempts.
    static constexpr int kLookMs = 200;
    static constexpr int kRetryMs = 1000;
    // How long closing a lost device may take before it is left behind.
    static constexpr int kCloseMs = 1000;

private:
    void run();

    Engine& engine_;
    OpenSink open_;
    FreeSink free_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // under mutex_
    std::atomic<bool> done_{false};
};

} // namespace soundlib
