// PipeWire through libpipewire: its audio sinks are the devices, the default
// first. A stream pulls the ring once per graph cycle on PipeWire's real-time
// thread, and PipeWire converts its frames to the graph's format in our
// process. The default's entry names no sink, so the stream follows the
// default; any other pins its sink, and the session manager links the stream
// back to it when it returns.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace soundlib {

namespace {

// The graph cycle the stream asks for: 512 frames, the longest power of two
// (PipeWire rounds a quantum down to one) that leaves room in the 50 ms
// budget for the ring (a block, a cycle and a cycle to render in) beside the
// cycle being played: 11.6 ms at 44.1 kHz, 10.7 ms at 48 kHz (the 11.6 ms
// asked for rounds down to 512 frames too). Half would wake the server twice
// as often, a cycle shorter than the stops a busy host makes; twice would put
// a key 77 ms from the sound.
constexpr const char* kNodeLatency = "512/44100";
constexpr uint32_t kQuantumFrames = 512;
constexpr int kQuantumRate = 44100;
// The resampler asks for a frame or two more than a cycle's worth now and
// then, as its phase drifts.
constexpr uint32_t kResamplerSlackFrames = 4;
constexpr uint32_t kFrameBytes = 4;
constexpr const char* kDefaultSinkKey = "default.audio.sink";

// Whether anything accepts connections on PipeWire's socket, where libpipewire
// looks: PIPEWIRE_REMOTE (default pipewire-0), absolute or in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. Asked before any context: each
// loads and unloads libpipewire's modules, five times a second while PipeWire
// is away, and an exit amid a load can hang. Never waits: a stopped server
// whose queue of connections is full refuses.
bool socketAccepts()
{
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    if (!remote || !*remote) remote = "pipewire-0";
    std::string path = remote;
    if (remote[0] != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir || !*dir) return false;
        path = std::string(dir) + "/" + remote;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

using Global = void (*)(void*, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                        const spa_dict* props);

// The server's registry, each of its globals reported to `global` (on the loop's thread).
template <Global global> pw_registry* watchRegistry(pw_core* core, spa_hook* listener, void* data)
{
    static const pw_registry_events events{PW_VERSION_REGISTRY_EVENTS, global, nullptr};
    pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) pw_registry_add_listener(registry, listener, &events, data);
    return registry;
}

// An object and its listener (none for an unwatched one), let go of by `free`.
template <typename T, typename Free> void release(T*& object, spa_hook* listener, Free free)
{
    if (!object) return;
    if (listener) spa_hook_remove(listener);
    free(object);
    object = nullptr;
}

void destroyProxy(void* proxy) { pw_proxy_destroy(static_cast<pw_proxy*>(proxy)); }

// The `default` metadata: the default sink, and the pins of streams to theirs.
bool isDefaultMetadata(const char* type, const spa_dict* props)
{
    const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
    return std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && name && std::strcmp(name, "default") == 0;
}

// A context on a loop of our own and its connection to the server.
struct Connection {
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    int syncSeq = -1;
    bool synced = false;
    bool failed = false;  // the connection broke (loop thread; read under its lock)
    std::atomic<bool>* lost = nullptr;  // also raised then, for other threads

    // Connect on `loop`; false when no server answers.
    bool connect(pw_loop* loop)
    {
        context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
        if (!context) return false;
        core = pw_context_connect(context, nullptr, 0);
        if (!core) return false;
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &Connection::done;
            e.error = &Connection::error;
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &events, this);
        return true;
    }

    void disconnect()
    {
        release(core, &coreListener, pw_core_disconnect);
        release(context, nullptr, pw_context_destroy);
    }

    static void done(void* arg, uint32_t id, int seq)
    {
        Connection* self = static_cast<Connection*>(arg);
        if (id == PW_ID_CORE && seq == self->syncSeq) self->synced = true;
    }

    // Errors on the core itself are the connection's (the server went away);
    // others answer one request.
    static void error(void* arg, uint32_t id, int, int, const char*)
    {
        Connection* self = static_cast<Connection*>(arg);
        if (id != PW_ID_CORE) return;
        self->failed = true;
        if (self->lost) self->lost->store(true, std::memory_order_release);
    }
};

// The sinks and the default, read on the calling thread's own loop.
class SinkLister {
public:
    ~SinkLister()
    {
        release(metadata_, &metadataListener_, destroyProxy);
        release(registry_, &registryListener_, destroyProxy);
        connection_.disconnect();
        release(loop_, nullptr, pw_loop_destroy);
    }

    // False when no server answers by `deadline`.
    bool connect(Deadline deadline)
    {
        loop_ = pw_loop_new(nullptr);
        return loop_ && connection_.connect(loop_) && roundtrip(deadline);
    }

    // The Audio/Sink nodes by `deadline`, the default first and naming no sink,
    // so that it follows the default; empty when the server did not answer.
    std::vector<Driver> list(Deadline deadline)
    {
        registry_ = watchRegistry<&SinkLister::global>(connection_.core, &registryListener_, this);
        // The globals, then the default metadata's properties.
        if (!registry_ || !roundtrip(deadline) || !roundtrip(deadline)) return {};
        std::vector<Driver> drivers = defaultFirst(sinks_, defaultSink_);
        if (!drivers.empty() && !defaultSink_.empty() && drivers.front().id == defaultSink_)
            drivers.front().id.clear();
        return drivers;
    }

private:
    bool roundtrip(Deadline deadline)
    {
        Connection& c = connection_;
        c.synced = false;
        c.syncSeq = pw_core_sync(c.core, PW_ID_CORE, 0);
        pw_loop_enter(loop_);
        while (!c.synced && !c.failed) {
            const int64_t left = deadline.leftNs();
            if (left <= 0) break;
            const int result = pw_loop_iterate(loop_, static_cast<int>(left / kNsPerMs) + 1);
            if (result < 0 && result != -EINTR) break;
        }
        pw_loop_leave(loop_);
        return c.synced && !c.failed;
    }

    static void global(void* arg, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        SinkLister* self = static_cast<SinkLister*>(arg);
        if (!props) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (!mediaClass || std::strcmp(mediaClass, "Audio/Sink") != 0 || !name) return;
            const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
            if (!description) description = spa_dict_lookup(props, PW_KEY_NODE_NICK);
            self->sinks_.push_back({description ? description : name, name});
        } else if (!self->metadata_ && isDefaultMetadata(type, props)) {
            static const pw_metadata_events events{PW_VERSION_METADATA_EVENTS, &SinkLister::property};
            self->metadata_ = static_cast<pw_metadata*>(
                pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (self->metadata_) pw_metadata_add_listener(self->metadata_, &self->metadataListener_, &events, self);
        }
    }

    // The default sink is a JSON object: {"name":"<node.name>"}.
    static int property(void* arg, uint32_t subject, const char* key, const char*, const char* value)
    {
        if (subject != PW_ID_CORE || !key || !value || std::strcmp(key, kDefaultSinkKey) != 0) return 0;
        spa_json outer, object;
        spa_json_init(&outer, value, std::strlen(value));
        if (spa_json_enter_object(&outer, &object) <= 0) return 0;
        char field[64];
        char name[512];
        while (spa_json_get_string(&object, field, sizeof field) > 0) {
            if (std::strcmp(field, "name") == 0) {
                if (spa_json_get_string(&object, name, sizeof name) > 0)
                    static_cast<SinkLister*>(arg)->defaultSink_ = name;
                return 0;
            }
            const char* skipped;
            if (spa_json_next(&object, &skipped) <= 0) return 0;
        }
        return 0;
    }

    pw_loop* loop_ = nullptr;
    Connection connection_;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_metadata* metadata_ = nullptr;
    spa_hook metadataListener_{};
    std::vector<Driver> sinks_;
    std::string defaultSink_;
};

class PipeWireDevice : public Device {
public:
    // For openConnected: the connection and the stream, by `deadline`.
    bool connect(const Driver& driver, const OpenRequest& request, Deadline deadline)
    {
        rate_ = request.streamRate;
        periodFrames_ = framesAtRate(kQuantumFrames, kQuantumRate, rate_) + kResamplerSlackFrames;
        // What plays after the ring: the cycle the graph is playing.
        bufferFrames_ = periodFrames_;

        loop_ = pw_thread_loop_new("fmscope-pw", nullptr);
        connection_.lost = &failed;
        if (!loop_ || !connection_.connect(pw_thread_loop_get_loop(loop_))) return false;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
            PW_KEY_APP_NAME, "fmscope", PW_KEY_NODE_NAME, "fmscope", PW_KEY_NODE_LATENCY, kNodeLatency, nullptr);
        target_ = driver.id;
        if (!target_.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
        stream_ = pw_stream_new(connection_.core, "fmscope", props);
        if (!stream_) return false;
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireDevice::stateChanged;
            e.process = &PipeWireDevice::process;
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &events, this);
        if (!target_.empty())
            registry_ = watchRegistry<&PipeWireDevice::global>(connection_.core, &registryListener_, this);

        uint8_t pod[256];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, pod, sizeof pod);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_S16_LE;
        format.rate = static_cast<uint32_t>(rate_);
        format.channels = 2;
        format.position[0] = SPA_AUDIO_CHANNEL_FL;
        format.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        // Inactive until start(), so nothing is pulled before the stream plays.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) return false;
        // The data thread's priority, set there well before start() makes
        // the stream play.
        if (pw_loop* data = dataLoop()) pw_loop_invoke(data, &PipeWireDevice::raiseDataThread, 0, nullptr, 0, false, nullptr);
        if (pw_thread_loop_start(loop_) < 0) return false;

        // Ready once the server has made the stream's node and settled its format.
        pw_thread_loop_lock(loop_);
        timespec until;  // on the loop's own clock
        pw_thread_loop_get_time(loop_, &until, deadline.leftNs());
        pw_stream_state state = pw_stream_get_state(stream_, nullptr);
        while (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING &&
               state != PW_STREAM_STATE_ERROR && !connection_.failed &&
               pw_thread_loop_timed_wait_full(loop_, &until) == 0)
            state = pw_stream_get_state(stream_, nullptr);
        state = pw_stream_get_state(stream_, nullptr);
        pw_thread_loop_unlock(loop_);
        return (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !connection_.failed;
    }

    // Closed already: nothing is left to tear down.
    ~PipeWireDevice() override { teardown(); }

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;  // the loop's lock is held only between its polls
        playback_.store(&playback, std::memory_order_release);
        pw_thread_loop_lock(loop_);
        const bool ok = !failed.load(std::memory_order_acquire) && pw_stream_set_active(stream_, true) >= 0;
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    bool close(Deadline deadline) override
    {
        // A server that hangs could hold the teardown's last messages.
        return finishBy("fmscope-close", deadline, [this] { teardown(); });
    }

private:
    // On the loop's thread: the default metadata, and the stream's own node,
    // which the server refuses metadata about until it has shown it to us.
    static void global(void* arg, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        PipeWireDevice* self = static_cast<PipeWireDevice*>(arg);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
            self->nodeShown_ = self->nodeShown_ || id == pw_stream_get_node_id(self->stream_);
        else if (!self->metadata_ && isDefaultMetadata(type, props))
            self->metadata_ = static_cast<pw_metadata*>(
                pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        self->pinTarget();
    }

    // On the loop's thread, once the metadata and the stream's node are both
    // there. The target in the stream's properties holds only until the
    // session manager plays the stream elsewhere (its sink went away); one in
    // the metadata holds until someone moves the stream, so it goes back to
    // its sink whenever that comes back.
    void pinTarget()
    {
        if (pinned_ || !metadata_ || !nodeShown_) return;
        pw_metadata_set_property(metadata_, pw_stream_get_node_id(stream_), "target.object", "Spa:String",
                                 target_.c_str());
        pinned_ = true;
    }

    void teardown()
    {
        if (loop_) pw_thread_loop_stop(loop_);
        release(metadata_, nullptr, destroyProxy);
        release(registry_, &registryListener_, destroyProxy);
        release(stream_, &streamListener_, pw_stream_destroy);
        connection_.disconnect();
        release(loop_, nullptr, pw_thread_loop_destroy);
    }

    // On the loop's thread. A stream the server drops fails the device, which
    // is closed later, off this thread.
    static void stateChanged(void* arg, pw_stream_state, pw_stream_state state, const char*)
    {
        PipeWireDevice* self = static_cast<PipeWireDevice*>(arg);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
            self->failed.store(true, std::memory_order_release);
        pw_thread_loop_signal(self->loop_, false);
    }

    // The loop whose thread calls process(): the stream's own since
    // PipeWire 1.1, the context's one data loop before.
    pw_loop* dataLoop() const
    {
#if PW_CHECK_VERSION(1, 1, 0)
        return pw_stream_get_data_loop(stream_);
#else
        pw_data_loop* loop = pw_context_get_data_loop(connection_.context);
        return loop ? pw_data_loop_get_loop(loop) : nullptr;
#endif
    }

    // On the data thread. PipeWire's client configuration puts it in the
    // real-time class where its module-rt is loaded and allowed (PipeWire
    // 1.x's), and such a thread keeps PipeWire's priority; else ours.
    static int raiseDataThread(spa_loop*, bool, uint32_t, const void*, size_t, void*)
    {
        int policy = SCHED_OTHER;
        sched_param param{};
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_OTHER)
            raisePriority(kDevicePriority, kRaisedNice);
        return 0;
    }

    // On PipeWire's real-time thread, once per graph cycle: the frames the
    // resampler asks for, straight from the ring into the stream's buffer.
    static void process(void* arg)
    {
        PipeWireDevice* self = static_cast<PipeWireDevice*>(arg);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer) return;
        spa_data& data = buffer->buffer->datas[0];
        if (!data.data) {
            pw_stream_queue_buffer(self->stream_, buffer);
            return;
        }
        uint32_t frames = data.maxsize / kFrameBytes;
        const uint64_t asked = buffer->requested ? buffer->requested : self->periodFrames_;
        if (asked < frames) frames = static_cast<uint32_t>(asked);
        Playback* playback = self->playback_.load(std::memory_order_acquire);
        if (playback && self->newCycle(*playback, frames))
            playback->deviceRequest(data.data, frames);
        else
            std::memset(data.data, 0, size_t{frames} * kFrameBytes);
        data.chunk->offset = 0;
        data.chunk->stride = kFrameBytes;
        data.chunk->size = frames * kFrameBytes;
        buffer->size = frames;
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    // On PipeWire's real-time thread, each call: whether the graph's clock
    // moved since the last pull. Catching up after the machine stopped, the
    // graph may call twice in one cycle and play only the first buffer: the
    // second is given silence, so that no frame of the stream goes with it.
    // A clock that moved on by more than a cycle and a half played a cycle
    // without us: the server's own underflow (the ring's are counted as it
    // is emptied).
    bool newCycle(Playback& playback, uint32_t frames)
    {
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.rate.num == 0) return true;
        if (lastFrames_ > 0) {
            if (time.ticks == lastTicks_) return false;
            const uint64_t span = uint64_t{lastFrames_} * time.rate.denom / (uint64_t{time.rate.num} * rate_);
            if (time.ticks - lastTicks_ > span + span / 2) playback.noteSilence(Playback::Silence::kXrun, 0);
        }
        lastTicks_ = time.ticks;
        lastFrames_ = frames;
        return true;
    }

    pw_thread_loop* loop_ = nullptr;
    Connection connection_;
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    std::atomic<Playback*> playback_{nullptr};
    std::string target_;  // the chosen sink's node.name; empty for the default
    // The loop's thread only, once it runs.
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_metadata* metadata_ = nullptr;
    bool nodeShown_ = false;
    bool pinned_ = false;
    // PipeWire's real-time thread only.
    uint64_t lastTicks_ = 0;   // the graph's clock at the last pull
    uint32_t lastFrames_ = 0;  // and its length
};

// Where PipeWire serves the desktop's sound: its socket and a context on it
// answer, and the PulseAudio server, if any answers, is PipeWire's own
// (pipewire-pulse names itself "PulseAudio (on PipeWire x.y.z)"). A real
// PulseAudio keeps the stream, even beside a PipeWire serving only video.
bool pipeWireServes(Deadline deadline)
{
    if (!socketAccepts()) return false;
    const std::string pulse = pulseServerName(deadline);
    if (!pulse.empty() && pulse.find("on PipeWire") == std::string::npos) return false;
    auto lister = std::make_unique<SinkLister>();
    const bool answered = lister->connect(deadline);
    freeBy(deadline, std::move(lister));
    return answered;
}

// The lister is torn down on a helper, within the attempt's deadline.
std::vector<Driver> probePipeWire(Deadline deadline)
{
    if (!socketAccepts()) return {};
    auto lister = std::make_unique<SinkLister>();
    std::vector<Driver> drivers = lister->connect(deadline) ? lister->list(deadline) : std::vector<Driver>{};
    freeBy(deadline, std::move(lister));
    return drivers;
}

} // namespace

const Backend kPipeWireBackend{"pipewire", &pipeWireServes, &probePipeWire, &openConnected<PipeWireDevice>,
                               kCycleBuffering, &atStreamRate, true, false};

} // namespace soundlib
