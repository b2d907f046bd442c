// A named thread of the layer whose stop is bounded: its owner asks it to
// end, waits at most a given time, and learns whether it has. Every thread
// the layer starts is one of these.
//
// A thread that would not end in time is left running. Whatever it touches
// must then stay alive: its owner is abandoned whole (abandon.h), never
// freed. The one exception is a body that holds nothing of its owner's
// (finishWithin's), which may outlive this object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace soundlib {

class BoundedThread {
public:
    BoundedThread() = default;
    // Joins a thread that has ended; one still running is left to run
    // detached (see above).
    ~BoundedThread();
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    // Owner's thread. Run `body` on a new thread named `name` (15 characters
    // at most, as /proc shows it). False when no thread could be made, or
    // while the last one has not been joined.
    bool start(const char* name, std::function<void()> body);

    // Any thread: ask the body to end. It sees this through stopRequested();
    // an owner whose body sleeps on something else wakes it itself.
    void requestStop();
    // The body's loop condition. Acquire: what the owner wrote before
    // requestStop() is visible once this is true.
    bool stopRequested() const;

    // Owner's thread. Wait at most timeoutMs for the body to return, then
    // join it. True when it has ended or never started; false when it still
    // runs, or when called on the thread itself. May be called again later.
    bool join(int timeoutMs);
    // requestStop(), then join(timeoutMs).
    bool stop(int timeoutMs);

    // True on the thread itself.
    bool isCurrent() const;

private:
    // Shared with the thread, so that a detached body never reads freed
    // flags.
    struct Flags {
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::atomic<std::thread::id> id{};  // set by the thread before its body runs
    };
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
    std::thread thread_;
};

// Run `work` on a thread named `name` and wait at most timeoutMs for it:
// closing a backend joins its threads, which a hung server can hold for
// ever. False, with the work left to finish on its own, when it did not
// finish in time or could not be started; `work` must then hold nothing that
// its caller frees. Never on the audio path.
bool finishWithin(const char* name, int timeoutMs, std::function<void()> work);

} // namespace soundlib
