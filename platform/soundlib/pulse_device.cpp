// PulseAudio (and PipeWire through pipewire-pulse) on libpulse's own event
// loop, run by the layer's threads: the sinks are the devices, and a stream
// is written from the streamer whenever the server asks.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/realtime.h"

#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>

#include <functional>
#include <memory>
#include <string>

namespace soundlib {

namespace {

// A mainloop and a context connected to the server. Every wait for the
// server runs the loop until the attempt's deadline at most.
struct Connection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Connection() { close(); }

    void close()
    {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) pa_mainloop_free(loop);
        loop = nullptr;
    }

    // Run the loop until `done` holds; false when the deadline passes or
    // the loop fails first.
    bool runUntil(const std::function<bool()>& done, Deadline deadline)
    {
        while (!done()) {
            const int64_t left = deadline.leftNs();
            if (left <= 0 || pa_mainloop_prepare(loop, static_cast<int>(left / 1000)) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                return false;
        }
        return true;
    }

    bool open(const char* name, Deadline deadline)
    {
        loop = pa_mainloop_new();
        if (!loop) return false;
        // Shared memory off: libpulse switches to a shared ring a step after
        // agreeing to it with the server, and a server that goes between the
        // two (killed or restarting) leaves its teardown looping for ever. The
        // sound goes through the socket instead, a few hundred kB a second.
        const std::unique_ptr<pa_proplist, void (*)(pa_proplist*)> properties(pa_proplist_new(), &pa_proplist_free);
        if (!properties || pa_proplist_sets(properties.get(), PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "1") < 0)
            return false;
        context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), name, properties.get());
        if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        pa_context* c = context;
        return runUntil([c] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) ||
                                     pa_context_get_state(c) == PA_CONTEXT_READY; },
                        deadline) &&
               pa_context_get_state(context) == PA_CONTEXT_READY;
    }

    // Run an introspection operation to its end; false unless the server gave
    // the whole answer (a failed connection cancels it, its answer cut short).
    bool finish(pa_operation* operation, Deadline deadline)
    {
        if (!operation) return false;
        const bool done = runUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                                   deadline) &&
                          pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }
};

class PulseDevice : public Device {
public:
    // For openConnected: the connection and the stream, by `deadline`.
    bool connect(const Driver& driver, const OpenRequest& request, Deadline deadline)
    {
        Connection& c = connection_;
        if (!c.open("fmscope", deadline)) return false;
        const int rate = request.deviceRate(request.streamRate, {}, 0);
        const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 2};
        stream_ = pa_stream_new(c.context, "fmscope", &format, nullptr);
        if (!stream_) return false;
        pa_stream* stream = stream_;
        block_.reset(new uint32_t[request.blockFrames]());
        // The server keeps the whole budget (its buffer and the sink's
        // latency together, which ADJUST_LATENCY asks it to hold to the
        // target length) and asks for a block at a time.
        const uint32_t frameBytes = 4;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = budgetFrames(request.buffering, rate) * frameBytes;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = request.blockFrames * frameBytes;
        attr.fragsize = static_cast<uint32_t>(-1);
        pa_stream_set_underflow_callback(stream, &PulseDevice::underflow, this);
        if (pa_stream_connect_playback(stream, driver.id.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                       nullptr) < 0 ||
            !c.runUntil([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline) ||
            pa_stream_get_state(stream) != PA_STREAM_READY)
            return false;
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
        rate_ = rate;
        periodFrames_ = granted->minreq / frameBytes;
        bufferFrames_ = granted->tlength / frameBytes;
        return true;
    }

    bool pushed() const override { return true; }

    bool start(Playback& playback, Deadline deadline) override
    {
        (void)deadline;  // the stream is written from the streamer's first turn
        playback_ = &playback;
        return true;
    }

    bool close(Deadline deadline) override
    {
        // libpulse's teardown has looped for ever on a connection whose
        // server went at the wrong moment.
        return finishBy("fmscope-close", deadline, [this] {
            if (stream_) {
                pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            connection_.close();
        });
    }

    bool iterate(BlockSource& source, int64_t deadline) override
    {
        pa_mainloop* loop = connection_.loop;
        for (;;) {
            if (!good()) return false;
            const int64_t now = monotonicNs();
            if (!writeWhatIsAsked(source, now)) return false;
            if (now >= deadline) return true;
            if (pa_mainloop_prepare(loop, static_cast<int>((deadline - now) / 1000)) < 0) return false;
            noteAway(monotonicNs());
            if (pa_mainloop_poll(loop) < 0) return false;
            attentiveSinceNs_ = monotonicNs();
            if (pa_mainloop_dispatch(loop) < 0) return false;
        }
    }

private:
    bool good() const
    {
        return pa_context_get_state(connection_.context) == PA_CONTEXT_READY &&
               pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // Write whole blocks while the server asks for at least one, and note
    // them as taken. False when a write fails.
    bool writeWhatIsAsked(BlockSource& source, int64_t now)
    {
        const uint32_t blockFrames = source.blockFrames();  // a short stream's is shorter
        const size_t blockBytes = size_t{blockFrames} * 4;
        uint32_t written = 0;
        while (pa_stream_writable_size(stream_) >= blockBytes) {
            if (!source.renderBlock(block_.get())) break;
            if (pa_stream_write(stream_, block_.get(), blockBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
            written += blockFrames;
        }
        if (written > 0) playback_->noteTaken(written, now);
        return true;
    }

    // The server asks for a block when a block's room opens in its buffer; the
    // time the streamer spent away from its polls is the playback's to judge.
    void noteAway(int64_t now)
    {
        if (attentiveSinceNs_ != 0)
            playback_->noteSilence(Playback::Silence::kAway,
                                   static_cast<uint64_t>((now - attentiveSinceNs_) * rate_ / kNsPerSec));
    }

    static void underflow(pa_stream*, void* arg)
    {
        PulseDevice* self = static_cast<PulseDevice*>(arg);
        if (self->playback_) self->playback_->noteSilence(Playback::Silence::kXrun, 0);
    }

    Connection connection_;
    pa_stream* stream_ = nullptr;
    Playback* playback_ = nullptr;
    std::unique_ptr<uint32_t[]> block_;  // the stream's block on its way to the server (room for the longest)
    int64_t attentiveSinceNs_ = 0;       // the streamer's last return from its poll
};

// The server's name and its default sink, from one answer.
struct ServerInfo {
    std::string name;
    std::string defaultSink;
};

// Connect `c` and ask the server; false when it has not answered by `deadline`.
bool askServerInfo(Connection& c, Deadline deadline, ServerInfo* info)
{
    const auto copy = [](pa_context*, const pa_server_info* answer, void* out) {
        ServerInfo* copied = static_cast<ServerInfo*>(out);
        if (answer && answer->server_name) copied->name = answer->server_name;
        if (answer && answer->default_sink_name) copied->defaultSink = answer->default_sink_name;
    };
    return c.open("fmscope", deadline) &&
           c.finish(pa_context_get_server_info(c.context, copy, info), deadline);
}

// Every sink or none: a list the server did not finish is no list. The
// connection is torn down on a helper, within the attempt's deadline.
std::vector<Driver> probePulse(Deadline deadline)
{
    auto c = std::make_unique<Connection>();
    ServerInfo server;
    std::vector<Driver> sinks;
    const auto add = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
        if (eol == 0 && info)
            static_cast<std::vector<Driver>*>(out)->push_back(
                {info->description ? info->description : info->name, info->name});
    };
    const bool listed = askServerInfo(*c, deadline, &server) &&
                        c->finish(pa_context_get_sink_info_list(c->context, add, &sinks), deadline);
    freeBy(deadline, std::move(c));
    return listed ? defaultFirst(sinks, server.defaultSink) : std::vector<Driver>{};
}

} // namespace

std::string pulseServerName(Deadline deadline)
{
    auto c = std::make_unique<Connection>();
    ServerInfo server;
    const bool answered = askServerInfo(*c, deadline, &server);
    freeBy(deadline, std::move(c));
    return answered ? server.name : std::string();
}

const Backend kPulseBackend{"pulseaudio", nullptr, &probePulse, &openConnected<PulseDevice>, kSteadyBuffering,
                            &atStreamRate, false, false};

} // namespace soundlib
