// The sound library's C surface: output and driver choice, init, the user
// stream, the last error code. All calls are for one control thread; the
// status query may come from any thread.
#include "audio/fsound.h"

#include "platform/soundlib/backends.h"
#include "platform/soundlib/engine.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/reconnector.h"
#include "platform/soundlib/soundlib_extras.h"
#include "platform/soundlib/status_file.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

struct FSOUND_STREAM {
    soundlib::Engine* engine;
    soundlib::Reconnector* reconnector;
    int channel;
    bool playing;
};

namespace soundlib {
namespace {

constexpr float kVersion = 3.74f;
constexpr unsigned kModeRequired = FSOUND_MODE_16BIT | FSOUND_MODE_STEREO | FSOUND_MODE_SIGNED;
constexpr unsigned kModeKnown = kModeRequired | FSOUND_MODE_UNPLACED;
constexpr int kMaxStreamBytes = 16 << 20;
constexpr int kMinRate = 4000;
constexpr int kMaxRate = 192000;
constexpr int kDefaultOutput = FSOUND_OUTPUT_PULSEAUDIO;

// Every callback also redraws the window, and each costs the streamer and
// the backend a round of wake-ups, so blocks are as long as the latency
// allows: 12.5 ms (80 redraws a second) within a 50 ms budget of layer and
// backend buffering. JACK is chosen for latency: 8 ms blocks within 30 ms,
// its period included.
constexpr int kBlocksPerSecond = 80;
constexpr int kBudgetMs = 50;
constexpr int kJackBlocksPerSecond = 125;
constexpr int kJackBudgetMs = 30;
// The streamer's ring: at least two blocks ahead of a device that pulls,
// at most four.
constexpr uint32_t kMinLeadBlocks = 2;
constexpr uint32_t kMaxLeadBlocks = 4;
constexpr int kRenderMarginMs = 5;
// Bounded waits, so that neither a stuck callback nor a hung server holds
// the caller or the process exit for long.
constexpr int kStopTimeoutMs = 1000;
constexpr int kReconnectorStopMs = 3000;

struct Library {
    std::mutex mutex;
    int output = kDefaultOutput;
    int driver = 0;
    bool initialised = false;
    int rate = 0;
    int maxChannels = 0;
    std::map<int, std::vector<Driver>> drivers;  // probed once per output type
    Driver chosen;
    // Opened by init, handed to the stream when it plays.
    std::unique_ptr<Device> device;
    std::unique_ptr<RateConverter> converter;
    std::vector<FSOUND_STREAM*> streams;
    FSOUND_STREAM* playing = nullptr;
    bool exitHookSet = false;
    std::atomic<int> lastError{FSOUND_NO_ERROR};
};

// Never destroyed: the layer's threads may still run while the process
// exits.
Library& lib()
{
    static Library* library = new Library;
    return *library;
}

// The playing engine, for the exit handler, which must not wait for the
// library's lock.
std::atomic<Engine*> playingEngine{nullptr};

template <typename T> T fail(int code, T result)
{
    lib().lastError.store(code, std::memory_order_relaxed);
    return result;
}

const std::vector<Driver>& driversOf(Library& l, int output)
{
    auto it = l.drivers.find(output);
    if (it == l.drivers.end()) it = l.drivers.emplace(output, probeDrivers(output)).first;
    return it->second;
}

OpenRequest requestFor(int output, int rate)
{
    const bool jack = output == FSOUND_OUTPUT_JACK;
    return {rate, static_cast<uint32_t>(rate / (jack ? kJackBlocksPerSecond : kBlocksPerSecond)),
            jack ? kJackBudgetMs : kBudgetMs};
}

// The ring's lead at the device's rate: the budget less the backend's buffer
// and the converter's delay, within two and four of the blocks the device
// was opened for (a short stream's smaller blocks only come more often),
// and whatever the budget, past the block being added, a period and then a
// second period or the time a block takes to render, whichever is longer:
// a device that woke late takes its late period and the next in a row, and
// the streamer must have the next block ready by the pull after. A pushed
// device keeps no ring.
uint32_t leadFor(int output, const Device& device, const RateConverter* converter, uint32_t block,
                 int streamRate)
{
    if (device.pushed()) return 0;
    const int rate = device.rate();
    const OpenRequest request = requestFor(output, streamRate);
    const uint32_t blockOut = framesAtRate(block, streamRate, rate);
    const uint32_t held = device.bufferFrames() + (converter ? converter->delayFrames() : 0);
    const uint32_t budget = static_cast<uint32_t>(rate * request.budgetMs / 1000);
    uint32_t lead = budget > held ? budget - held : 0;
    if (output != FSOUND_OUTPUT_JACK) {
        const uint32_t unit = framesAtRate(request.blockFrames, streamRate, rate);
        if (lead < kMinLeadBlocks * unit) lead = kMinLeadBlocks * unit;
        if (lead > kMaxLeadBlocks * unit) lead = kMaxLeadBlocks * unit;
    }
    const uint32_t period = device.periodFrames();
    const uint32_t render = static_cast<uint32_t>(rate * kRenderMarginMs / 1000);
    const uint32_t least = blockOut + period + (period > render ? period : render);
    return lead < least ? least : lead;
}

// The converter a device needs: none at the stream's rate. False with
// *error set when one is needed and cannot be made.
bool converterFor(const Device& device, int streamRate, std::unique_ptr<RateConverter>* converter, int* error)
{
    converter->reset();
    if (device.rate() == streamRate) return true;
    *converter = RateConverter::create(streamRate, device.rate());
    if (*converter) return true;
    *error = FSOUND_ERROR_FORMAT_REFUSED;
    return false;
}

// Open the chosen output again for a playing stream (the reconnect thread):
// the same device when it is back, else the backend's default. Null when
// nothing can be opened now. Quiet, like every open.
Sink* reopen(int output, Driver chosen, Engine& engine)
{
    try {
        int error = FSOUND_NO_ERROR;
        const int rate = engine.streamRate();
        std::unique_ptr<Device> device = openDevice(output, chosen, true, requestFor(output, rate), &error);
        std::unique_ptr<RateConverter> converter;
        if (!device || !converterFor(*device, rate, &converter, &error)) return nullptr;
        const uint32_t lead = leadFor(output, *device, converter.get(), engine.blockFrames(), rate);
        std::unique_ptr<Sink> sink(new Sink(std::move(device), std::move(converter), rate,
                                            engine.blockFrames(), lead, engine.counters()));
        if (!sink->device->start(*sink)) {
            // A device that would not close may still call its sink.
            if (!sink->device->close(Reconnector::kCloseMs)) sink.release();
            return nullptr;
        }
        return sink.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Close and free every sink the stopped engine holds. False when a device
// would not close (it and its sink are then left alive).
bool closeSinks(Engine& engine)
{
    Sink* sinks[3] = {};
    engine.takeSinks(&sinks[0], &sinks[1]);
    sinks[2] = engine.takeLost();
    bool clean = true;
    for (Sink* sink : sinks) {
        if (!sink) continue;
        if (sink->device->close(kStopTimeoutMs))
            delete sink;
        else
            clean = false;
    }
    return clean;
}

// Stop the playing stream, its reconnect thread and its devices. Returns
// false when a thread would not stop in time; its objects are then left
// alive.
bool stopEverything(Library& l)
{
    FSOUND_STREAM* s = l.playing;
    bool clean = true;
    if (s) {
        clean = (!s->reconnector || s->reconnector->stop(kReconnectorStopMs)) && clean;
        const bool stopped = s->engine->stop(kStopTimeoutMs);
        clean = stopped && clean;
        if (stopped) playingEngine.store(nullptr, std::memory_order_release);
        if (stopped && clean) clean = closeSinks(*s->engine);
    }
    if (l.device) {
        if (l.device->close(kStopTimeoutMs))
            l.device.reset();
        else
            l.device.release();  // left to whatever holds it
    }
    l.converter.reset();
    return clean;
}

// At process exit, registered after the program's own exit functions (its
// video shutdown among them), so it runs before them: no callback may run
// once it returns, whoever holds what. Then, if the library is free, the
// devices are closed.
void atExit()
{
    if (Engine* engine = playingEngine.load(std::memory_order_acquire)) engine->blockCallbacks();
    Library& l = lib();
    std::unique_lock<std::mutex> lock(l.mutex, std::try_to_lock);
    if (lock.owns_lock()) stopEverything(l);
}

} // namespace
} // namespace soundlib

using namespace soundlib;

extern "C" {

float FSOUND_GetVersion(void) { return kVersion; }

fsound_bool FSOUND_SetOutput(int outputType)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    if (!isKnownOutput(outputType)) return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    if (outputType != l.output) l.driver = 0;
    l.output = outputType;
    return 1;
}

int FSOUND_GetOutput(void)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.output;
}

int FSOUND_GetNumDrivers(void)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    return static_cast<int>(driversOf(l, l.output).size());
}

const char* FSOUND_GetDriverName(int driver)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    const std::vector<Driver>& list = driversOf(l, l.output);
    if (driver < 0 || static_cast<size_t>(driver) >= list.size())
        return fail<const char*>(FSOUND_ERROR_BAD_ARGUMENT, nullptr);
    return list[static_cast<size_t>(driver)].name.c_str();
}

fsound_bool FSOUND_SetDriver(int driver)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    const std::vector<Driver>& list = driversOf(l, l.output);
    if (driver < 0 || static_cast<size_t>(driver) >= list.size())
        return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    l.driver = driver;
    return 1;
}

fsound_bool FSOUND_Init(int mixRate, int maxChannels, unsigned int flags)
{
    (void)flags;  // no init option changes a single stereo stream
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    if (mixRate <= 0 || maxChannels < 0 || maxChannels > 1024)
        return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    if (mixRate < kMinRate || mixRate > kMaxRate) return fail<fsound_bool>(FSOUND_ERROR_FORMAT_REFUSED, 0);

    const std::vector<Driver>& list = driversOf(l, l.output);
    if (static_cast<size_t>(l.driver) >= list.size()) return fail<fsound_bool>(FSOUND_ERROR_OPENING_DEVICE, 0);
    int error = FSOUND_ERROR_OPENING_DEVICE;
    try {
        l.chosen = list[static_cast<size_t>(l.driver)];
        l.device = openDevice(l.output, l.chosen, false, requestFor(l.output, mixRate), &error);
        if (l.device && !converterFor(*l.device, mixRate, &l.converter, &error)) l.device.reset();
    } catch (const std::bad_alloc&) {
        l.device.reset();
        error = FSOUND_ERROR_OUT_OF_MEMORY;
    }
    if (!l.device) return fail<fsound_bool>(error, 0);
    l.rate = mixRate;
    l.maxChannels = maxChannels;
    l.initialised = true;
    return 1;
}

FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return fail<FSOUND_STREAM*>(FSOUND_ERROR_NOT_INITIALISED, nullptr);
    if (!callback || length < 4 || length % 4 != 0 || length > kMaxStreamBytes ||
        (mode & kModeRequired) != kModeRequired || (mode & ~kModeKnown) != 0 ||
        sampleRate != l.rate)
        return fail<FSOUND_STREAM*>(FSOUND_ERROR_BAD_ARGUMENT, nullptr);

    // The stream length bounds a block; it is not the latency.
    const uint32_t lengthFrames = static_cast<uint32_t>(length / 4);
    uint32_t block = requestFor(l.output, l.rate).blockFrames;
    if (block > lengthFrames) block = lengthFrames;
    try {
        FSOUND_STREAM* stream = new FSOUND_STREAM{nullptr, nullptr, -1, false};
        stream->engine = new Engine(stream, callback, userData, l.rate, block);
        l.streams.push_back(stream);
        return stream;
    } catch (const std::bad_alloc&) {
        return fail<FSOUND_STREAM*>(FSOUND_ERROR_OUT_OF_MEMORY, nullptr);
    }
}

int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return fail(FSOUND_ERROR_NOT_INITIALISED, -1);
    bool known = false;
    for (FSOUND_STREAM* s : l.streams) known = known || s == stream;
    // -1 asks for any free channel.
    if (!known || channel < -1 || (l.maxChannels > 0 && channel >= l.maxChannels))
        return fail(FSOUND_ERROR_BAD_ARGUMENT, -1);
    if (stream->playing) return stream->channel;
    if (l.playing) return fail(FSOUND_ERROR_NO_FREE_CHANNEL, -1);
    if (!l.device) return fail(FSOUND_ERROR_STARTING_PLAYBACK, -1);  // a failed start took it

    if (!l.exitHookSet) {
        std::atexit(&atExit);
        l.exitHookSet = true;
    }
    Engine& engine = *stream->engine;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<Reconnector> reconnector;
    try {
        const uint32_t lead = leadFor(l.output, *l.device, l.converter.get(), engine.blockFrames(), l.rate);
        sink.reset(new Sink(std::move(l.device), std::move(l.converter), l.rate, engine.blockFrames(), lead,
                            engine.counters()));
        const int output = l.output;
        const Driver chosen = l.chosen;
        reconnector.reset(new Reconnector(
            engine, [output, chosen, &engine] { return reopen(output, chosen, engine); },
            [](Sink* lost) { delete lost; }));
    } catch (const std::bad_alloc&) {
        return fail(FSOUND_ERROR_OUT_OF_MEMORY, -1);
    }
    // The streamer first, on its clock, then the device, which plays
    // silence until the streamer has primed it. A device whose server went
    // away since init is handed to the reconnect thread like one lost while
    // playing: the stream plays on and comes back with the server.
    if (!engine.start()) {
        // A device that will not close may still be in use: left alone.
        if (!sink->device->close(kStopTimeoutMs)) sink.release();
        return fail(FSOUND_ERROR_STARTING_PLAYBACK, -1);
    }
    if (sink->device->start(*sink))
        engine.offer(sink.release());
    else
        engine.handOverLost(sink.release());
    playingEngine.store(&engine, std::memory_order_release);
    stream->reconnector = reconnector.release();
    stream->channel = channel < 0 ? 0 : channel;
    stream->playing = true;
    l.playing = stream;
    if (!stream->reconnector->start()) {
        stopEverything(l);
        stream->playing = false;
        l.playing = nullptr;
        return fail(FSOUND_ERROR_STARTING_PLAYBACK, -1);
    }
    startStatusFile();
    return stream->channel;
}

int FSOUND_GetError(void) { return lib().lastError.load(std::memory_order_relaxed); }

int soundlib_GetStatus(SoundlibStatus* status)
{
    if (!status) return 0;
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    *status = SoundlibStatus{};
    status->outputType = l.output;
    status->initialised = l.initialised;
    status->sampleRate = l.rate;
    const Engine* engine = l.playing ? l.playing->engine
                           : l.streams.empty() ? nullptr
                                               : l.streams.back()->engine;
    if (l.playing) {
        const Engine::Playing p = engine->playing();
        status->playing = 1;
        status->clockFallback = !p.toDevice;
        status->deviceRate = p.deviceRate;
        status->ringLeadFrames = static_cast<int>(p.leadFrames);
        status->converterDelayFrames = static_cast<int>(p.converterDelayFrames);
        status->backendFrames = static_cast<int>(p.backendFrames);
        status->bufferingMs = p.bufferingMs;
    } else if (l.device) {
        // What the device opened by init will hold once the stream plays.
        const uint32_t block = engine ? engine->blockFrames() : requestFor(l.output, l.rate).blockFrames;
        const int rate = l.device->rate();
        status->deviceRate = rate;
        status->ringLeadFrames = static_cast<int>(leadFor(l.output, *l.device, l.converter.get(), block, l.rate));
        status->converterDelayFrames = l.converter ? static_cast<int>(l.converter->delayFrames()) : 0;
        status->backendFrames = static_cast<int>(l.device->bufferFrames());
        status->bufferingMs = framesToMs(
            static_cast<uint64_t>(status->ringLeadFrames + status->converterDelayFrames + status->backendFrames), rate);
    }
    if (engine) {
        const StreamCounters& c = engine->counters();
        status->blockFrames = static_cast<int>(engine->blockFrames());
        status->callbacks = c.callbacks.load(std::memory_order_relaxed);
        status->framesRendered = c.rendered.load(std::memory_order_relaxed);
        status->framesDelivered = c.delivered.load(std::memory_order_relaxed);
        status->underruns = c.underruns.load(std::memory_order_relaxed);
        status->underrunFrames = c.underrunFrames.load(std::memory_order_relaxed);
        status->deviceUnderflows = c.deviceUnderflows.load(std::memory_order_relaxed);
        status->devicesOpened = c.sinksAdopted.load(std::memory_order_relaxed);
    } else if (l.initialised) {
        status->blockFrames = static_cast<int>(requestFor(l.output, l.rate).blockFrames);
    }
    return 1;
}

void soundlib_Shutdown(void)
{
    Library& l = lib();
    std::lock_guard<std::mutex> lock(l.mutex);
    const bool clean = stopEverything(l);
    for (FSOUND_STREAM* s : l.streams) {
        // A stream whose threads would not stop stays allocated.
        if (clean || s != l.playing) {
            delete s->reconnector;
            delete s->engine;
            delete s;
        }
    }
    l.streams.clear();
    l.playing = nullptr;
    l.drivers.clear();
    l.output = kDefaultOutput;
    l.driver = 0;
    l.initialised = false;
    l.rate = 0;
    l.maxChannels = 0;
    l.chosen = Driver{};
    l.lastError.store(FSOUND_NO_ERROR, std::memory_order_relaxed);
}

} // extern "C"
