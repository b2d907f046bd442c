// ALSA through RtAudio: its devices, and a stream whose thread pulls the
// sink once per period.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>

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

class AlsaDevice;

// RtAudio's error callback has no user pointer: errors go to the device
// whose stream plays (one at a time), or to the text of an open in progress.
std::atomic<AlsaDevice*> playing{nullptr};
std::atomic<bool> opening{false};
std::string openErrorText;  // control or reconnect thread, while opening

class AlsaDevice : public Device {
public:
    static std::unique_ptr<AlsaDevice> open(const Driver& driver, const OpenRequest& request, int* error);

    ~AlsaDevice() override
    {
        AlsaDevice* self = this;
        playing.compare_exchange_strong(self, nullptr);
    }

    bool start(Sink& sink) override
    {
        sink_.store(&sink, std::memory_order_release);
        playing.store(this, std::memory_order_release);
        try {
            rt_->startStream();
        } catch (const RtAudioError&) {
            return false;
        }
        return rt_->isStreamRunning();
    }

    bool close(int timeoutMs) override
    {
        AlsaDevice* self = this;
        playing.compare_exchange_strong(self, nullptr);
        // Closing joins RtAudio's thread, which a hung server can hold in a
        // blocking write.
        RtAudio* rt = rt_.get();
        return finishWithin(timeoutMs, [rt] {
            try {
                if (rt->isStreamOpen()) rt->closeStream();
            } catch (const RtAudioError&) {
            }
        });
    }

    static void onError(RtAudioError::Type type, const std::string& text)
    {
        if (opening.load(std::memory_order_acquire)) {
            openErrorText = text;
            return;
        }
        // On RtAudio's thread while playing: flags only. A plain underrun
        // the device recovered from is counted by the flag the next callback
        // brings; any other error, a failed recovery included, fails the
        // device.
        AlsaDevice* device = playing.load(std::memory_order_acquire);
        if (!device) return;
        if (type == RtAudioError::WARNING && text.find("audio write error, underrun.") != std::string::npos) return;
        device->failed.store(true, std::memory_order_release);
    }

private:
    AlsaDevice() = default;

    static int audioCallback(void* out, void*, unsigned int frames, double, unsigned int status,
                             void* userData)
    {
        AlsaDevice* device = static_cast<AlsaDevice*>(userData);
        Sink* sink = device->sink_.load(std::memory_order_acquire);
        if (!sink) {
            std::fill_n(static_cast<int16_t*>(out), size_t{frames} * 2, int16_t{0});
            return 0;
        }
        if (!device->threadRaised_) {
            // RtAudio's own flag for this prints a line.
            device->threadRaised_ = true;
            raisePriority(kDevicePriority, kRaisedNice);
        }
        if (status & RTAUDIO_OUTPUT_UNDERFLOW)
            sink->counters.deviceUnderflows.fetch_add(1, std::memory_order_relaxed);
        sink->deviceRequest(out, frames);
        // A failed device stops its thread instead of spinning on a dead
        // connection.
        return device->failed.load(std::memory_order_acquire) ? 2 : 0;
    }

    std::unique_ptr<RtAudio> rt_;
    std::atomic<Sink*> sink_{nullptr};
    bool threadRaised_ = false;  // RtAudio's thread only
};

std::unique_ptr<AlsaDevice> AlsaDevice::open(const Driver& driver, const OpenRequest& request,
                                             int* error)
{
    std::unique_ptr<AlsaDevice> device(new AlsaDevice);
    device->rt_ = makeRtAudio();
    if (!device->rt_) return nullptr;
    RtAudio& rt = *device->rt_;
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
        const int rate = chooseDeviceRate(request.streamRate, info.sampleRates, info.preferredSampleRate);
        if (info.outputChannels < 2 || rate == 0) {
            *error = FSOUND_ERROR_FORMAT_REFUSED;
            return nullptr;
        }

        RtAudio::StreamParameters out;
        out.deviceId = index;
        out.nChannels = 2;
        out.firstChannel = 0;
        // Two periods of one block each are the device's share of the
        // budget. A device can take its whole buffer in a burst after a
        // stall, and what it then finds is the ring's low-water mark (its
        // lead less the block being made): a device that insists on more,
        // shorter periods (ALSA's PulseAudio plugin, three) is opened again
        // with a buffer that mark covers.
        const uint32_t block = framesAtRate(request.blockFrames, request.streamRate, rate);
        const uint32_t budget = static_cast<uint32_t>(rate * request.budgetMs / 1000);
        unsigned int period = block;
        for (int attempt = 0; attempt < 2; ++attempt) {
            RtAudio::StreamOptions options;
            options.streamName = "fmscope";
            options.numberOfBuffers = 2;
            unsigned int frames = period;
            openErrorText.clear();
            opening.store(true, std::memory_order_release);
            {
                const DeviceClassScope deviceClass;  // for the threads the device's plugin starts
                rt.openStream(&out, nullptr, RTAUDIO_SINT16, static_cast<unsigned>(rate), &frames,
                              &AlsaDevice::audioCallback, device.get(), &options, &AlsaDevice::onError);
            }
            opening.store(false, std::memory_order_release);
            if (!rt.isStreamOpen()) {
                *error = openErrorCode(openErrorText);
                return nullptr;
            }
            const unsigned periods = options.numberOfBuffers == 0 ? 1 : options.numberOfBuffers;
            device->rate_ = rate;
            device->periodFrames_ = frames;
            device->bufferFrames_ = frames * periods;
            if (device->bufferFrames_ + 2 * block <= budget || attempt == 1) break;
            rt.closeStream();
            period = (budget - block) / 2 / periods;
        }
    } catch (const RtAudioError& e) {
        opening.store(false, std::memory_order_release);
        *error = openErrorCode(e.getMessage());
        return nullptr;
    }
    return device;
}

} // namespace

std::vector<Driver> probeAlsa()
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

std::unique_ptr<Device> openAlsa(const Driver* driver, const OpenRequest& request, int* error)
{
    return AlsaDevice::open(*driver, request, error);
}

} // namespace soundlib
