// A named thread of the layer whose stop is bounded: its owner asks it to
// end, waits until a deadline, and learns whether it has. One left running
// keeps its owner from being freed (abandon()).
#pragma once

#include "platform/soundlib/realtime.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace soundlib {

// The one rule for an object a thread that would not stop in time may still
// use (a streamer stuck in the callback, a backend that hangs in close): it is
// left alive for good, with all it owns.
template <typename T> void abandon(std::unique_ptr<T> object) { (void)object.release(); }

class BoundedThread {
public:
    BoundedThread() = default;
    // Joins a thread that has ended; one still running is left detached.
    ~BoundedThread();
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    // Owner's thread. Run `body` on a new thread named `name` (15 characters
    // at most, as /proc shows it). False when no thread could be made, or
    // while the last one has not been joined.
    bool start(const char* name, std::function<void()> body);

    // Any thread: ask the body to end; an owner whose body sleeps on
    // something else wakes it itself.
    void requestStop();
    // The body's loop condition; what the owner wrote before requestStop()
    // is visible once it is true.
    bool stopRequested() const;

    // Owner's thread. Wait until `deadline` for the body to return, then
    // join it. True when it has ended or never started; false when it still
    // runs, or when called on the thread itself. May be called again later.
    bool join(Deadline deadline);
    // requestStop(), then join(deadline).
    bool stop(Deadline deadline);

    // True on the thread itself.
    bool isCurrent() const;
    // True from start() until join() has returned true.
    bool started() const { return thread_.joinable(); }

private:
    // Shared with the thread: a detached body never reads freed flags.
    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::atomic<std::thread::id> id{};  // set by the thread before its body runs
    };
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::thread thread_;
};

// Run `work` on a thread named `name` and wait for it until `deadline`: for a
// call a stopped or hung server can hold for ever. True when it finished in
// time. Else it is left to finish and `late` then runs on its thread, to free
// what it made (at once when no thread could start). Neither may hold
// anything the caller frees. Never on the audio path.
bool finishBy(const char* name, Deadline deadline, std::function<void()> work, std::function<void()> late = {});

// Free `object` on a helper (`fmscope-close`) by `deadline`: for an object
// whose destructor is a library's teardown, which a server gone at the wrong
// moment can hold for ever. One not freed by then is left to its helper, and
// one no helper could be started for is abandoned. True when freed in time.
template <typename T> bool freeBy(Deadline deadline, std::unique_ptr<T> object)
{
    T* const owned = object.release();
    return finishBy("fmscope-close", deadline, [owned] { delete owned; });
}

// The calls into a library that waits for its server without a bound
// (alsa-lib in ALSA's PulseAudio plugin, libjack), each by finishBy on a helper
// named `threadName`. While one that overran is still inside, no other is made
// (it would wait behind it or pile up beside it): the backend answers as
// absent. Never destroyed: a helper may outlive the exit. Control or reconnect thread.
class UnboundedCalls {
public:
    explicit UnboundedCalls(const char* threadName) : name_(threadName) {}

    // `call` by `deadline`. False when another call is still inside, or
    // this one did not return in time: then `late` runs after it, on its
    // helper, still inside (it may call the library itself).
    bool run(Deadline deadline, std::function<void()> call, std::function<void()> late = {});

private:
    const char* const name_;
    std::atomic<bool> busy_{false};
};

} // namespace soundlib
