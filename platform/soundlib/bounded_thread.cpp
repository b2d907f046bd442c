#include "platform/soundlib/bounded_thread.h"

#include "platform/soundlib/realtime.h"

#include <pthread.h>

#include <string>
#include <system_error>

namespace soundlib {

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

bool BoundedThread::join(int timeoutMs)
{
    if (!thread_.joinable()) return true;
    if (isCurrent() || !waitUntilSet(flags_->done, timeoutMs)) return false;
    thread_.join();
    return true;
}

bool BoundedThread::stop(int timeoutMs)
{
    requestStop();
    return join(timeoutMs);
}

bool BoundedThread::isCurrent() const
{
    return flags_->id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool finishWithin(const char* name, int timeoutMs, std::function<void()> work)
{
    BoundedThread helper;
    return helper.start(name, std::move(work)) && helper.join(timeoutMs);
}

} // namespace soundlib
