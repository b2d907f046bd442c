// The null output: a thread on a monotonic clock that pulls the stream like
// a device would, discarding the samples.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace soundlib {

namespace {

// A thread this far behind its schedule (a suspended machine) starts a new
// schedule instead of catching up in a burst.
constexpr int64_t kRebaseNs = 250 * kNsPerMs;

class NullDevice : public Device {
public:
    NullDevice(int rate, uint32_t period) : buffer_(new uint32_t[period]())
    {
        rate_ = rate;
        periodFrames_ = period;
    }

    ~NullDevice() override
    {
        if (!close(1000)) thread_.detach();  // owners close first; this is a last resort
    }

    bool start(Sink& sink) override
    {
        try {
            thread_ = std::thread([this, &sink] { run(sink); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    bool close(int timeoutMs) override
    {
        stop_.store(true, std::memory_order_release);
        if (!thread_.joinable()) return true;
        if (!waitUntilSet(done_, timeoutMs)) return false;
        thread_.join();
        return true;
    }

private:
    void run(Sink& sink)
    {
        pthread_setname_np(pthread_self(), "fmscope-null");
        raisePriority(kDevicePriority, kRaisedNice);
        int64_t start = monotonicNs();
        uint64_t frames = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            frames += periodFrames_;
            const int64_t deadline = start + framesToNs(frames, rate_);
            sleepUntilNs(deadline);
            sink.deviceRequest(buffer_.get(), periodFrames_);
            const int64_t now = monotonicNs();
            if (now - deadline > kRebaseNs) {
                start = now;
                frames = 0;
            }
        }
        done_.store(true, std::memory_order_release);
    }

    std::unique_ptr<uint32_t[]> buffer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
};

} // namespace

std::unique_ptr<Device> openNull(const OpenRequest& request, int* error)
{
    (void)error;
    return std::unique_ptr<Device>(new NullDevice(request.streamRate, request.blockFrames));
}

} // namespace soundlib
