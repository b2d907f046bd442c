// ALSA through RtAudio: its devices, and a stream whose thread pulls the
// playback once per period.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include "audio/fsound.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <cctype>

namespace soundlib {

namespace {

std::unique_ptr<RtAudio> makeRtAudio()
{
    try {
        std::unique_ptr<RtAudio> rt(new RtAudio(RtAudio::LINUX_ALSA));
        rt->showWarnings(false);
        if (rt->getCurrentApi() != RtAudio::LINUX_ALSA) return nullptr;
        return rt;
    } catch (const RtAudioError&) {
        return nullptr;
    }
}

bool contains(const std::string& text, const char* word)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

class AlsaDevice;

// Our calls into RtAudio, but its device thread's: RtAudio waits for ALSA's
// plugins without a bound (the PulseAudio plugin for a stopped server).
UnboundedCalls& rtAudio()
{
    static UnboundedCalls* calls = new UnboundedCalls("fmscope-alsa");
    return *calls;
}

// RtAudio's error callback has no user pointer, and runs on the thread that
// met the error: one opening or starting a device, or the device's own while
// it plays. Each says here where its errors go; any other's (a close) go
// nowhere. Per thread, so that a device left running after a failed close
// never reports into an open of another.
struct ErrorRoute {
    std::string* openText = nullptr;  // an open in progress: the text of its failure
    AlsaDevice* device = nullptr;     // a device that plays: a fatal error fails it
};
thread_local ErrorRoute errorRoute;

// Routes this thread's errors for the scope.
class RouteErrors {
public:
    explicit RouteErrors(ErrorRoute route) : saved_(errorRoute) { errorRoute = route; }
    ~RouteErrors() { errorRoute = saved_; }
    RouteErrors(const RouteErrors&) = delete;
    RouteErrors& operator=(const RouteErrors&) = delete;

private:
    const ErrorRoute saved_;
};

class AlsaDevice : public Device {
public:
    static std::unique_ptr<Device> open(const Driver& driver, const OpenRequest& request, int* error);

    bool start(Playback& playback, Deadline deadline) override
    {
        playback_.store(&playback, std::memory_order_release);
        auto started = std::make_shared<std::atomic<bool>>(false);
        // A start that comes too late closes the stream: the device, which
        // no close can reach meanwhile, is abandoned.
        return rtAudio().run(
                   deadline,
                   [this, started] {
                       RouteErrors route({nullptr, this});
                       try {
                           rt_->startStream();
                           started->store(rt_->isStreamRunning());
                       } catch (const RtAudioError&) {
                       }
                   },
                   [this] { closeStream(); }) &&
               started->load();
    }

    bool close(Deadline deadline) override
    {
        // Closing joins RtAudio's thread, which a hung server can hold in a
        // blocking write.
        return rtAudio().run(deadline, [this] { closeStream(); });
    }

    static void onError(RtAudioError::Type type, const std::string& text)
    {
        const ErrorRoute& route = errorRoute;
        if (route.openText) {
            *route.openText = text;
            return;
        }
        // A flag only, on RtAudio's thread. A plain underrun the device
        // recovered from is counted by the next callback's status; any other
        // error, a failed recovery included, fails the device.
        if (!route.device) return;
        if (type == RtAudioError::WARNING && text.find("audio write error, underrun.") != std::string::npos) return;
        route.device->failed.store(true, std::memory_order_release);
    }

private:
    AlsaDevice() = default;

    void closeStream()
    {
        try {
            if (rt_->isStreamOpen()) rt_->closeStream();
        } catch (const RtAudioError&) {
        }
    }

    static int audioCallback(void* out, void*, unsigned int frames, double, unsigned int status,
                             void* userData)
    {
        AlsaDevice* device = static_cast<AlsaDevice*>(userData);
        Playback* playback = device->playback_.load(std::memory_order_acquire);
        if (!playback) {
            std::fill_n(static_cast<int16_t*>(out), size_t{frames} * 2, int16_t{0});
            return 0;
        }
        if (!device->threadReady_) {
            // RtAudio's own flag for the thread's priority prints a line.
            device->threadReady_ = true;
            errorRoute.device = device;
            raisePriority(kDevicePriority, kRaisedNice);
        }
        const bool underflow = status & RTAUDIO_OUTPUT_UNDERFLOW;
        if (underflow) playback->noteSilence(Playback::Silence::kXrun, 0);
        // RtAudio drops the period whose write met the underrun; it is played
        // now, so that the stream goes on where it stopped.
        if (underflow && frames == device->periodFrames_) {
            std::copy_n(device->lastPeriod_.get(), frames, static_cast<uint32_t*>(out));
            playback->noteTaken(frames, monotonicNs());
        } else {
            playback->deviceRequest(out, frames);
            if (frames == device->periodFrames_)
                std::copy_n(static_cast<const uint32_t*>(out), frames, device->lastPeriod_.get());
        }
        // A failed device stops its thread instead of spinning on a dead connection.
        return device->failed.load(std::memory_order_acquire) ? 2 : 0;
    }

    std::unique_ptr<RtAudio> rt_;
    std::atomic<Playback*> playback_{nullptr};
    std::unique_ptr<uint32_t[]> lastPeriod_;  // RtAudio's thread: the period it was last given
    bool threadReady_ = false;  // RtAudio's thread only
};

std::unique_ptr<Device> AlsaDevice::open(const Driver& driver, const OpenRequest& request, int* error)
{
    std::unique_ptr<AlsaDevice> device(new AlsaDevice);
    device->rt_ = makeRtAudio();
    if (!device->rt_) return nullptr;
    RtAudio& rt = *device->rt_;
    std::string openText;
    RouteErrors route({&openText, nullptr});
    try {
        // The device is found by name: indices change as devices come and go.
        const unsigned count = rt.getDeviceCount();
        unsigned index = count;
        RtAudio::DeviceInfo info;
        for (unsigned i = 0; i < count && index == count; ++i) {
            info = rt.getDeviceInfo(i);
            if (info.probed && info.name == driver.id) index = i;
        }
        if (index == count) return nullptr;
        const int rate = request.deviceRate(request.streamRate, info.sampleRates, info.preferredSampleRate);
        if (info.outputChannels < 2 || rate == 0) {
            *error = FSOUND_ERROR_FORMAT_REFUSED;
            return nullptr;
        }

        RtAudio::StreamParameters out;
        out.deviceId = index;
        out.nChannels = 2;
        // Two periods of one block each are asked for first. A device whose
        // buffer leaves no room in the budget for a block and the ring's minimum
        // fill (more periods, as ALSA's PulseAudio plugin's three, or periods of
        // whole blocks) is opened again with periods short enough.
        const uint32_t block = framesAtRate(request.blockFrames, request.streamRate, rate);
        unsigned int period = block;
        for (int attempt = 0; attempt < 2; ++attempt) {
            RtAudio::StreamOptions options;
            options.streamName = "fmscope";
            options.numberOfBuffers = 2;
            unsigned int frames = period;
            openText.clear();
            {
                const DevicePriorityScope devicePriority;  // for the threads the device's plugin starts
                rt.openStream(&out, nullptr, RTAUDIO_SINT16, static_cast<unsigned>(rate), &frames,
                              &AlsaDevice::audioCallback, device.get(), &options, &AlsaDevice::onError);
            }
            if (!rt.isStreamOpen()) {
                *error = rtAudioErrorCode(openText);
                return nullptr;
            }
            const unsigned periods = options.numberOfBuffers == 0 ? 1 : options.numberOfBuffers;
            device->rate_ = rate;
            device->periodFrames_ = frames;
            device->bufferFrames_ = frames * periods;
            const uint32_t fitting = periodWithinBudget(request.buffering, rate, block, periods, frames);
            if (fitting == frames || fitting == 0 || attempt == 1) break;
            rt.closeStream();
            period = fitting;
        }
    } catch (const RtAudioError& e) {
        *error = rtAudioErrorCode(e.getMessage());
        return nullptr;
    }
    device->lastPeriod_.reset(new uint32_t[device->periodFrames_]());
    return device;
}

std::vector<Driver> listAlsa()
{
    std::vector<Driver> drivers;
    std::unique_ptr<RtAudio> rt = makeRtAudio();
    if (!rt) return drivers;
    try {
        const unsigned count = rt->getDeviceCount();
        std::vector<Driver> others;
        for (unsigned i = 0; i < count; ++i) {
            const RtAudio::DeviceInfo info = rt->getDeviceInfo(i);
            if (!info.probed || info.outputChannels == 0) continue;
            (info.isDefaultOutput && drivers.empty() ? drivers : others).push_back({info.name, info.name});
        }
        drivers.insert(drivers.end(), others.begin(), others.end());
    } catch (const RtAudioError&) {
        drivers.clear();
    }
    return drivers;
}

std::vector<Driver> probeAlsa(Deadline deadline)
{
    auto found = std::make_shared<std::vector<Driver>>();
    return rtAudio().run(deadline, [found] { *found = listAlsa(); }) ? std::move(*found) : std::vector<Driver>{};
}

} // namespace

int rtAudioErrorCode(const std::string& text)
{
    if (contains(text, "busy")) return FSOUND_ERROR_DEVICE_BUSY;
    if (contains(text, "sample rate") || contains(text, "format") || contains(text, "channel"))
        return FSOUND_ERROR_FORMAT_REFUSED;
    return FSOUND_ERROR_OPENING_DEVICE;
}

const Backend kAlsaBackend{"alsa", nullptr, &probeAlsa, &openBy<AlsaDevice, &rtAudio>, kSteadyBuffering,
                           &chooseDeviceRate, false};

} // namespace soundlib
