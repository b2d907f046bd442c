// The null output: a thread on the monotonic clock that pulls the stream
// like a device would, discarding the samples.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/pacer.h"
#include "platform/soundlib/realtime.h"

namespace soundlib {

namespace {

class NullDevice : public Device {
public:
    NullDevice(int rate, uint32_t period) : buffer_(new uint32_t[period]()), pacer_(rate, period)
    {
        rate_ = rate;
        periodFrames_ = period;
    }

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;  // no server to wait for
        return thread_.start("fmscope-null", [this, &playback] { run(playback); });
    }

    bool close(Deadline deadline) override { return thread_.stop(deadline); }

private:
    // A period's pull is due when that period has passed.
    void run(Playback& playback)
    {
        raisePriority(kDevicePriority, kRaisedNice);
        pacer_.restart(monotonicNs());
        pacer_.advance();
        while (!thread_.stopRequested()) {
            sleepUntilNs(pacer_.due());
            playback.deviceRequest(buffer_.get(), periodFrames_);
            pacer_.keepUp(monotonicNs());
            pacer_.advance();
        }
    }

    std::unique_ptr<uint32_t[]> buffer_;
    Pacer pacer_;  // the thread's alone
    BoundedThread thread_;
};

std::vector<Driver> probeNull(Deadline)
{
    return {{"No sound (null output)", "null"}};
}

std::unique_ptr<Device> openNull(const Driver&, const OpenRequest& request, Deadline, int*)
{
    const int rate = request.deviceRate(request.streamRate, {}, 0);
    return std::make_unique<NullDevice>(rate, framesAtRate(request.blockFrames, request.streamRate, rate));
}

} // namespace

const Backend kNullBackend{"null", nullptr, &probeNull, &openNull, kSteadyBuffering, &atStreamRate, false, false};

} // namespace soundlib
