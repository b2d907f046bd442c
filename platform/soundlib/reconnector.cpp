#include "platform/soundlib/reconnector.h"

#include "platform/soundlib/engine.h"
#include "platform/soundlib/realtime.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace soundlib {

Reconnector::Reconnector(Engine& engine, OpenSink open, FreeSink free)
    : engine_(engine), open_(std::move(open)), free_(std::move(free))
{
}

Reconnector::~Reconnector()
{
    if (thread_.joinable()) thread_.detach();  // only when stop() gave up
}

bool Reconnector::start()
{
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool Reconnector::stop(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return true;
    if (!waitUntilSet(done_, timeoutMs)) return false;
    thread_.join();
    return true;
}

void Reconnector::run()
{
    pthread_setname_np(pthread_self(), "fmscope-reconn");
    int64_t nextAttempt = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(kLookMs));
        if (stop_) break;
        lock.unlock();
        if (Sink* lost = engine_.takeLost()) {
            // A device that will not close may still call its sink: both
            // are left alone then.
            if (lost->device->close(kCloseMs)) free_(lost);
            nextAttempt = 0;  // try at once: the server may only have restarted
        }
        const int64_t now = monotonicNs();
        if (engine_.needsSink() && now >= nextAttempt) {
            if (Sink* sink = open_())
                engine_.offer(sink);
            else
                nextAttempt = now + int64_t{kRetryMs} * kNsPerMs;
        }
        lock.lock();
    }
    done_.store(true, std::memory_order_release);
}

} // namespace soundlib
