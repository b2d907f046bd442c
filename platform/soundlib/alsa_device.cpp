// ALSA through alsa-lib: the playback devices ALSA's name hints list (as
// `aplay -L` shows them), ALSA's default first, and a device thread of the
// layer's own that writes the playback to the device a period at a time.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/timeouts.h"

#include "audio/fsound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace soundlib {

namespace {

constexpr const char* kDefaultDevice = "default";
constexpr uint32_t kFrameBytes = 4;
// The rates asked of a device that does not take the stream's own, and the
// one ALSA devices are most often made for, which a device that offers it
// prefers.
constexpr unsigned kCommonRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr unsigned kPreferredRate = 48000;

// Our calls into alsa-lib that may wait for a server without a bound: ALSA's
// PulseAudio plugin connects to its server as the device opens (and as its
// configuration is read, to see whether the server runs), and closes through
// it.
UnboundedCalls& alsaCalls()
{
    static UnboundedCalls* calls = new UnboundedCalls("fmscope-alsa");
    return *calls;
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// The device's setup: interleaved 16-bit stereo at `rate`, in periods of
// about `period` frames, two if the device allows so few; the granted period
// and buffer come back in *period and *buffer. FSOUND_NO_ERROR, else
// FSOUND_ERROR_FORMAT_REFUSED for a format, channel count or rate the device
// refuses, FSOUND_ERROR_OPENING_DEVICE for anything else.
int setUp(snd_pcm_t* pcm, unsigned rate, snd_pcm_uframes_t* period, snd_pcm_uframes_t* buffer)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return FSOUND_ERROR_OPENING_DEVICE;
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0)
        return FSOUND_ERROR_FORMAT_REFUSED;
    unsigned periods = 2;
    int dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(pcm, hw, period, &dir) < 0 ||
        snd_pcm_hw_params_set_periods_near(pcm, hw, &periods, &dir) < 0 || snd_pcm_hw_params(pcm, hw) < 0 ||
        snd_pcm_hw_params_get_period_size(hw, period, &dir) < 0 || snd_pcm_hw_params_get_buffer_size(hw, buffer) < 0)
        return FSOUND_ERROR_OPENING_DEVICE;

    // The device starts once its buffer is full, and stops when it runs dry,
    // so that after an underrun it starts again with the frames it was
    // missing: the stream goes on where it stopped. It wakes us when a
    // period's room is free.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_set_start_threshold(pcm, sw, *buffer) < 0 ||
        snd_pcm_sw_params_set_stop_threshold(pcm, sw, *buffer) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm, sw, *period) < 0 || snd_pcm_sw_params(pcm, sw) < 0)
        return FSOUND_ERROR_OPENING_DEVICE;
    return FSOUND_NO_ERROR;
}

// The rates the device takes, among the common ones and the stream's.
std::vector<unsigned> offeredRates(snd_pcm_t* pcm, unsigned streamRate)
{
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    std::vector<unsigned> offered;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0)
        return offered;
    if (snd_pcm_hw_params_test_rate(pcm, hw, streamRate, 0) == 0) offered.push_back(streamRate);
    for (unsigned rate : kCommonRates)
        if (rate != streamRate && snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) offered.push_back(rate);
    return offered;
}

class AlsaDevice : public Device {
public:
    // On alsaCalls()'s helper.
    static std::unique_ptr<Device> open(const Driver& driver, const OpenRequest& request, int* error);

    // Only once closed, or never started (one opened too late, on the helper).
    ~AlsaDevice() override = default;

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;  // the device thread does the waiting
        return thread_.start("fmscope-pcm", [this, &playback] { run(playback); });
    }

    bool close(Deadline deadline) override
    {
        // The thread looks at its stop request at least every kDeviceWaitMs;
        // one held inside a plugin that hangs leaves the device abandoned.
        return thread_.stop(deadline) && alsaCalls().run(deadline, [this] { pcm_.reset(); });
    }

private:
    AlsaDevice() = default;

    // The device thread: a period is pulled from the playback once the device
    // has room for it, and written whole, whatever the device does meanwhile.
    void run(Playback& playback)
    {
        raisePriority(kDevicePriority, kRaisedNice);
        snd_pcm_t* pcm = pcm_.get();
        uint32_t* const frames = period_.get();
        snd_pcm_uframes_t pending = 0;  // of the period pulled last, not yet written
        while (!thread_.stopRequested() && !failed.load(std::memory_order_relaxed)) {
            if (pending == 0) {
                const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm);
                if (room < 0) {
                    recover(static_cast<int>(room), playback);
                    continue;
                }
                // Before it starts, a device whose buffer is no whole number
                // of periods takes the last part of one to fill it.
                if (static_cast<snd_pcm_uframes_t>(room) < periodFrames_ &&
                    (room == 0 || snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED)) {
                    waitForRoom(playback);
                    continue;
                }
                playback.deviceRequest(frames, periodFrames_);
                pending = periodFrames_;
            }
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm, frames + (periodFrames_ - pending), pending);
            if (written == -EAGAIN)
                waitForRoom(playback);
            else if (written < 0)
                recover(static_cast<int>(written), playback);
            else
                pending -= static_cast<snd_pcm_uframes_t>(written);
        }
    }

    void waitForRoom(Playback& playback)
    {
        const int ready = snd_pcm_wait(pcm_.get(), kDeviceWaitMs);
        if (ready < 0) recover(ready, playback);
    }

    // After an error of the device: an underrun (the device ran dry while
    // this thread was held up) is counted and the device prepared to start
    // again; a suspended device is resumed; anything else fails the device.
    void recover(int err, Playback& playback)
    {
        snd_pcm_t* pcm = pcm_.get();
        if (err == -EINTR) return;
        if (err == -EPIPE) {
            playback.noteSilence(Playback::Silence::kXrun, 0);
            if (snd_pcm_prepare(pcm) == 0) return;
        } else if (err == -ESTRPIPE) {
            const int resumed = snd_pcm_resume(pcm);
            if (resumed == -EAGAIN) {
                sleepNs(kDeviceWaitMs * kNsPerMs);  // the driver is still resuming
                return;
            }
            if (resumed == 0 || snd_pcm_prepare(pcm) == 0) return;
        }
        failed.store(true, std::memory_order_release);
    }

    Pcm pcm_;
    std::unique_ptr<uint32_t[]> period_;  // the device thread's period of frames
    BoundedThread thread_;
};

std::unique_ptr<Device> AlsaDevice::open(const Driver& driver, const OpenRequest& request, int* error)
{
    std::unique_ptr<AlsaDevice> device(new AlsaDevice);
    snd_pcm_t* pcm = nullptr;
    int err;
    {
        const DevicePriorityScope devicePriority;  // for the threads the device's plugin starts
        err = snd_pcm_open(&pcm, driver.id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    if (err < 0) {
        *error = err == -EBUSY ? FSOUND_ERROR_DEVICE_BUSY : FSOUND_ERROR_OPENING_DEVICE;
        return nullptr;
    }
    device->pcm_.reset(pcm);

    const unsigned stream = static_cast<unsigned>(request.streamRate);
    const std::vector<unsigned> offered = offeredRates(pcm, stream);
    const bool preferredOffered = std::find(offered.begin(), offered.end(), kPreferredRate) != offered.end();
    const int rate = request.deviceRate(request.streamRate, offered, preferredOffered ? kPreferredRate : 0);
    if (rate == 0) {
        *error = FSOUND_ERROR_FORMAT_REFUSED;
        return nullptr;
    }

    // Two periods of one block each are asked for first. A device whose
    // buffer leaves no room in the budget for a block and the ring's minimum
    // fill (more periods, as ALSA's PulseAudio plugin's three, or periods of
    // whole blocks) is set up again with periods short enough.
    const uint32_t block = framesAtRate(request.blockFrames, request.streamRate, rate);
    snd_pcm_uframes_t period = block;
    snd_pcm_uframes_t buffer = 0;
    for (int attempt = 0;; ++attempt) {
        if ((*error = setUp(pcm, static_cast<unsigned>(rate), &period, &buffer)) != FSOUND_NO_ERROR)
            return nullptr;
        const auto periods = static_cast<uint32_t>(buffer / period);
        const uint32_t fitting =
            periodWithinBudget(request.buffering, rate, block, periods, static_cast<uint32_t>(period));
        if (fitting == period || fitting == 0 || attempt == 1) break;
        snd_pcm_hw_free(pcm);
        period = fitting;
    }
    device->rate_ = rate;
    device->periodFrames_ = static_cast<uint32_t>(period);
    device->bufferFrames_ = static_cast<uint32_t>(buffer);
    device->period_.reset(new uint32_t[period]());
    return device;
}

// ALSA's playback devices as its name hints give them, ALSA's default first
// whether or not a hint names it (it is always defined), the others in the
// hints' order.
std::vector<Driver> listAlsa()
{
    std::vector<Driver> drivers{{kDefaultDevice, kDefaultDevice}};
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return drivers;
    for (void** hint = hints; *hint; ++hint) {
        const std::unique_ptr<char, decltype(&std::free)> name(snd_device_name_get_hint(*hint, "NAME"), &std::free);
        const std::unique_ptr<char, decltype(&std::free)> io(snd_device_name_get_hint(*hint, "IOID"), &std::free);
        if (!name || std::strcmp(name.get(), kDefaultDevice) == 0) continue;
        if (io && std::strcmp(io.get(), "Output") != 0) continue;  // capture only
        drivers.push_back({name.get(), name.get()});
    }
    snd_device_name_free_hint(hints);
    return drivers;
}

std::vector<Driver> probeAlsa(Deadline deadline)
{
    auto found = std::make_shared<std::vector<Driver>>();
    return alsaCalls().run(deadline, [found] { *found = listAlsa(); }) ? std::move(*found) : std::vector<Driver>{};
}

} // namespace

const Backend kAlsaBackend{"alsa", nullptr, &probeAlsa, &openBy<AlsaDevice, &alsaCalls>, kSteadyBuffering,
                           &chooseDeviceRate, false, true};

} // namespace soundlib
