// JACK through libjack: the clients that take audio are the devices; ours
// registers two output ports, connects them to the chosen client's first two
// inputs, and its process callback pulls the playback once per period.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include "audio/fsound.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace soundlib {

namespace {

// The most frames one process call converts at once; longer periods take several.
constexpr uint32_t kChunkFrames = 1024;

// The client a port belongs to: its name up to the first colon, which JACK
// puts there. Never compared as a pattern: PipeWire names clients after device
// descriptions, which hold parentheses, brackets and dots.
std::string clientOf(const char* port)
{
    const char* colon = std::strchr(port, ':');
    return colon ? std::string(port, static_cast<size_t>(colon - port)) : std::string(port);
}

// Our calls into libjack that wait for the server (open, activate, connect,
// close): they wait for ever when it is stopped, or dies or restarts
// meanwhile, holding the lock libjack takes for every client of the process.
UnboundedCalls& libjack()
{
    static UnboundedCalls* calls = new UnboundedCalls("fmscope-jack");
    return *calls;
}

// True when the process still maps the wake-up (a futex file) of a client the
// server has removed. libjack2 keeps one table per process of the clients ours
// wakes when its period is done; one that leaves while ours is opening stays
// in it, and the next to take its place (a recorder fed by us) is never woken.
bool mapsRemovedWakeup()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/jack_sem.") != std::string::npos && line.find(" (deleted)") != std::string::npos)
            return true;
    return false;
}

// The table is made anew once the process has no client open: a client opened
// with a stale entry is opened again, a few times at most (an abandoned client
// of ours keeps the table). On libjack's helper.
jack_client_t* connectClient(const char* name)
{
    constexpr int kTries = 3;
    for (int tries = 1;; ++tries) {
        jack_status_t status;
        jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
        if (!client || tries == kTries || !mapsRemovedWakeup()) return client;
        jack_client_close(client);
    }
}

// The clients with audio inputs, in the server's port order, those with
// physical ports (the sound card, "system") first.
std::vector<Driver> audioClients(jack_client_t* client)
{
    std::vector<Driver> physical, others;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    for (const char** p = ports; p && *p; ++p) {
        const std::string name = clientOf(*p);
        const auto named = [&name](const Driver& d) { return d.id == name; };
        if (std::any_of(physical.begin(), physical.end(), named) || std::any_of(others.begin(), others.end(), named))
            continue;
        jack_port_t* port = jack_port_by_name(client, *p);
        (port && (jack_port_flags(port) & JackPortIsPhysical) ? physical : others).push_back({name, name});
    }
    jack_free(ports);
    physical.insert(physical.end(), others.begin(), others.end());
    return physical;
}

class JackDevice : public Device {
public:
    // On libjack's helper. Its callbacks are the client's until the client
    // is closed: one that failed half-way is closed as it is freed.
    static std::unique_ptr<Device> open(const Driver& driver, const OpenRequest& request, int* error)
    {
        std::unique_ptr<JackDevice> device(new JackDevice);
        return device->join(driver, request, error) ? std::move(device) : nullptr;
    }

    // Closed already, but for one that failed to open or came too late:
    // those are freed on libjack's helper.
    ~JackDevice() override { closeClient(); }

    bool start(Playback& playback, Deadline deadline) override
    {
        playback_.store(&playback, std::memory_order_release);
        auto connected = std::make_shared<std::atomic<bool>>(false);
        // A start that comes too late closes the client: the device, which
        // no close can reach meanwhile, is abandoned.
        return libjack().run(
                   deadline, [this, connected] { connected->store(activate()); }, [this] { closeClient(); }) &&
               connected->load();
    }

    bool close(Deadline deadline) override
    {
        return libjack().run(deadline, [this] { closeClient(); });
    }

private:
    JackDevice() = default;

    // On libjack's helper.
    void closeClient()
    {
        if (client_) jack_client_close(client_);
        client_ = nullptr;
    }

    // Activate the client, then connect left and right to the target's
    // first two inputs (a mono client takes both).
    bool activate()
    {
        if (jack_activate(client_) != 0) return false;
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        std::vector<const char*> inputs;
        for (const char** p = ports; p && *p; ++p)
            if (clientOf(*p) == target_) inputs.push_back(*p);
        bool connected = !inputs.empty();
        for (size_t i = 0; connected && i < 2; ++i) {
            const char* to = inputs[inputs.size() > 1 ? i : 0];
            const int result = jack_connect(client_, jack_port_name(ports_[i]), to);
            connected = result == 0 || result == EEXIST;
        }
        jack_free(ports);
        return connected;
    }

    // Connect a client to the server, at its rate, with our ports and callbacks.
    bool join(const Driver& driver, const OpenRequest& request, int* error)
    {
        client_ = connectClient("fmscope");
        if (!client_) return false;
        target_ = driver.id;
        serverRealtime_ = jack_is_realtime(client_) != 0;
        // The server's rate is the only one on offer.
        const unsigned serverRate = jack_get_sample_rate(client_);
        rate_ = request.deviceRate(request.streamRate, {serverRate}, serverRate);
        periodFrames_ = jack_get_buffer_size(client_);
        bufferFrames_ = periodFrames_;
        if (rate_ == 0) {
            *error = FSOUND_ERROR_FORMAT_REFUSED;
            return false;
        }
        ports_[0] = jack_port_register(client_, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        ports_[1] = jack_port_register(client_, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!ports_[0] || !ports_[1] ||
            jack_set_thread_init_callback(client_, &JackDevice::processThreadStarts, this) != 0 ||
            jack_set_process_callback(client_, &JackDevice::process, this) != 0 ||
            jack_set_xrun_callback(client_, &JackDevice::xrun, this) != 0 ||
            jack_set_buffer_size_callback(client_, &JackDevice::periodChanged, this) != 0)
            return false;
        jack_on_info_shutdown(client_, &JackDevice::shutdown, this);
        return true;
    }

    // On the process thread as libjack starts it, before its first cycle.
    // A server in real time gives its clients' threads its priority; under
    // one that does not, ours would be starved by other work and catch up by
    // pulling several periods in a row.
    static void processThreadStarts(void* arg)
    {
        if (!static_cast<JackDevice*>(arg)->serverRealtime_) raisePriority(kDevicePriority, kRaisedNice);
    }

    static int process(jack_nframes_t frames, void* arg)
    {
        JackDevice* self = static_cast<JackDevice*>(arg);
        auto* left = static_cast<float*>(jack_port_get_buffer(self->ports_[0], frames));
        auto* right = static_cast<float*>(jack_port_get_buffer(self->ports_[1], frames));
        Playback* playback = self->playback_.load(std::memory_order_acquire);
        for (jack_nframes_t done = 0; done < frames;) {
            const uint32_t n = frames - done < kChunkFrames ? frames - done : kChunkFrames;
            if (playback)
                playback->deviceRequest(self->chunk_, n);
            else
                std::memset(self->chunk_, 0, sizeof self->chunk_);
            for (uint32_t i = 0; i < n; ++i) {
                int16_t pair[2];
                std::memcpy(pair, &self->chunk_[i], sizeof pair);
                left[done + i] = pair[0] / 32768.0f;
                right[done + i] = pair[1] / 32768.0f;
            }
            done += n;
        }
        return 0;
    }

    // On libjack's notification thread, as is shutdown.
    static int xrun(void* arg)
    {
        JackDevice* self = static_cast<JackDevice*>(arg);
        if (Playback* playback = self->playback_.load(std::memory_order_acquire))
            playback->noteSilence(Playback::Silence::kXrun, 0);
        return 0;
    }

    // The ring was sized for the period the server had when we joined; a
    // longer one would drain it faster than it is refilled, so the device is
    // given up and opened again, sized anew.
    static int periodChanged(jack_nframes_t frames, void* arg)
    {
        JackDevice* self = static_cast<JackDevice*>(arg);
        if (frames > self->periodFrames_) self->failed.store(true, std::memory_order_release);
        return 0;
    }

    // The server went away: the client is closed later, off this thread.
    static void shutdown(jack_status_t, const char*, void* arg)
    {
        static_cast<JackDevice*>(arg)->failed.store(true, std::memory_order_release);
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::string target_;
    std::atomic<Playback*> playback_{nullptr};
    bool serverRealtime_ = false;
    uint32_t chunk_[kChunkFrames];  // the process thread's frames, before they become floats
};

// The list stands though the probe's client then fails to close in time;
// its close shares the attempt's deadline.
std::vector<Driver> probeJack(Deadline deadline)
{
    struct Probe {
        jack_client_t* client = nullptr;
        std::vector<Driver> drivers;
    };
    auto probe = std::make_shared<Probe>();
    const auto close = [probe] {
        if (probe->client) jack_client_close(probe->client);
    };
    if (!libjack().run(
            deadline,
            [probe] {
                probe->client = connectClient("fmscope-probe");
                if (probe->client) probe->drivers = audioClients(probe->client);
            },
            close))
        return {};
    libjack().run(deadline, close);
    return probe->drivers;
}

} // namespace

const Backend kJackBackend{"jack", nullptr, &probeJack, &openBy<JackDevice, &libjack>, kLowLatencyBuffering,
                           &chooseDeviceRate, false, false};

} // namespace soundlib
