#include "platform/soundlib/bounded_thread.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>

namespace soundlib {

namespace {

// A library that writes to its server's socket as the server goes (a JACK
// client, its server killed under it) must get EPIPE, not the SIGPIPE that
// would end the program. Blocked for this thread alone, and so for the
// threads a library starts from it (libjack's, ALSA's plugins'): the program's own
// threads keep theirs.
void blockBrokenPipeSignal()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

} // namespace

BoundedThread::~BoundedThread()
{
    if (!thread_.joinable()) return;
    if (flags_->done.load(std::memory_order_acquire))
        thread_.join();
    else
        thread_.detach();
}

bool BoundedThread::start(const char* name, std::function<void()> body)
{
    if (thread_.joinable()) return false;  // one at a time
    try {
        flags_ = std::make_shared<Flags>();
        thread_ = std::thread([flags = flags_, threadName = std::string(name), body = std::move(body)] {
            flags->id.store(std::this_thread::get_id(), std::memory_order_release);
            pthread_setname_np(pthread_self(), threadName.c_str());
            blockBrokenPipeSignal();
            body();
            flags->done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void BoundedThread::requestStop() { flags_->stop.store(true, std::memory_order_release); }

bool BoundedThread::stopRequested() const { return flags_->stop.load(std::memory_order_acquire); }

bool BoundedThread::join(Deadline deadline)
{
    if (!thread_.joinable()) return true;
    const Flags& flags = *flags_;
    if (isCurrent() || !pollUntil([&flags] { return flags.done.load(std::memory_order_acquire); }, deadline))
        return false;
    thread_.join();
    return true;
}

bool BoundedThread::stop(Deadline deadline)
{
    requestStop();
    return join(deadline);
}

bool BoundedThread::isCurrent() const
{
    return flags_->id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool finishBy(const char* name, Deadline deadline, std::function<void()> work, std::function<void()> late)
{
    // Whichever of the caller and the helper comes second to `turn` knows
    // the other's side: the caller that the work is done after all, the
    // helper that nobody waits for what it made.
    enum : int { kWorking, kDone, kGivenUp };
    auto turn = std::make_shared<std::atomic<int>>(kWorking);
    auto lateWork = std::make_shared<std::function<void()>>(std::move(late));
    BoundedThread helper;
    if (!helper.start(name, [turn, work = std::move(work), lateWork] {
            work();
            if (turn->exchange(kDone) == kGivenUp && *lateWork) (*lateWork)();
        })) {
        if (*lateWork) (*lateWork)();
        return false;
    }
    return helper.join(deadline) || turn->exchange(kGivenUp) == kDone;
}

bool UnboundedCalls::run(Deadline deadline, std::function<void()> call, std::function<void()> late)
{
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) return false;
    // Let go of here when the call finished in time, else by its helper.
    const bool finished = finishBy(name_, deadline, std::move(call), [this, late = std::move(late)] {
        if (late) late();
        busy_.store(false);
    });
    if (finished) busy_.store(false);
    return finished;
}

} // namespace soundlib
