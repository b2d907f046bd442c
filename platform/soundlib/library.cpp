/*
 * Keeps one shared object's state in step as an output is probed, its device opened, a stream
 * played and everything closed again. Opening goes through the cached probe and fills `backend`,
 * `chosen` and `opened`; playing then hands the opened device to the stream, opening another first
 * if none is held. Block sizes are worked out from `backend`, so a successful choice of driver has
 * to come before them. The reporting methods read the playing stream, or failing that the last one
 * created.
 */
#include "platform/soundlib/library.h"

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/status_file.h"
#include "platform/soundlib/timeouts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

namespace soundlib {

Library& library()
{
    static Library* l = new Library;
    return *l;
}

const Library::Probed& Library::probe(int outputType)
{
    auto it = probed.find(outputType);
    if (it == probed.end()) {
        // One deadline covers both finding the backend and listing its devices. A failure is
        // cached too, as a null backend with no drivers, until reset() clears the map; adding
        // other entries leaves references to this one valid.
        const Deadline deadline = Deadline::in(kAnswerMs);
        const Backend* serving = resolveBackend(outputType, deadline);
        it = probed.emplace(outputType, Probed{serving, serving ? serving->probe(deadline) : std::vector<Driver>{}})
                 .first;
    }
    return it->second;
}

int Library::openChosen(int streamRate)
{
    const Probed& p = probe(output);
    // The cast turns a negative index into a huge one, so -1 fails here just like an index past
    // the end. An output without a backend has an empty list and fails too, so `p.backend` is not
    // null below.
    if (static_cast<size_t>(driver) >= p.drivers.size()) return FSOUND_ERROR_OPENING_DEVICE;
    try {
        backend = p.backend;
        chosen = p.drivers[static_cast<size_t>(driver)];
    } catch (const std::bad_alloc&) {
        return FSOUND_ERROR_OUT_OF_MEMORY;
    }
    int error = FSOUND_ERROR_OPENING_DEVICE;
    return openForStream(*backend, chosen, false, streamRate, Deadline::in(kAnswerMs), &opened, &error)
               ? FSOUND_NO_ERROR
               : error;
}

uint32_t Library::blockFor(uint32_t lengthFrames) const
{
    // The stream's length bounds a block; it is not the latency.
    if (!opened.device) return std::min(requestBlockFrames(backend->buffering, rate), lengthFrames);
    return planBlock(backend->buffering, rate, lengthFrames, opened.device->figures());
}

int Library::play(Stream& stream)
{
    // A play that failed closed the device init opened: it is opened again.
    if (!opened.device) {
        const int error = openChosen(rate);
        if (error != FSOUND_NO_ERROR) return error;
    }
    Stream::installExitHook();
    Streamer& streamer = stream.streamer();
    Stream::Reopen reopen;
    try {
        // The closure holds copies instead of `this`, so a later reopening does not depend on the
        // library's current choice. It is built before makePlayback() gets the device, so running
        // out of memory here leaves `opened` untouched.
        reopen = [serving = backend, device = chosen, streamRate = rate, block = streamer.blockFrames(),
                  counters = streamer.sharedCounters()](Deadline deadline) {
            return reopenPlayback(*serving, device, streamRate, block, counters, deadline);
        };
    } catch (const std::bad_alloc&) {
        return FSOUND_ERROR_OUT_OF_MEMORY;
    }
    std::unique_ptr<Playback> first =
        makePlayback(opened, backend->buffering, rate, streamer.blockFrames(), streamer.sharedCounters());
    if (!first) return FSOUND_ERROR_OUT_OF_MEMORY;
    const int error = stream.play(std::move(first), std::move(reopen), Deadline::in(kAnswerMs));
    if (error != FSOUND_NO_ERROR) return error;
    // Set only after success, so a failed play leaves the previous value.
    playing = &stream;
    startStatusFile();
    return FSOUND_NO_ERROR;
}

void Library::closeOpened()
{
    if (opened.device) closeOrAbandon(std::move(opened.device));
    opened.converter.reset();
}

bool Library::stopAll()
{
    const bool stopped = !playing || playing->stop();
    closeOpened();
    return stopped;
}

void Library::reset()
{
    closeOpened();
    // A stream that would not stop is moved out first; otherwise the assignment below would
    // destroy it while its thread may still run.
    for (std::unique_ptr<Stream>& stream : streams)
        if (!stream->stop()) abandon(std::move(stream));
    // Only the base part is replaced, because the mutex cannot be assigned. This also ends the
    // life of every reference probe() returned.
    static_cast<LibraryState&>(*this) = LibraryState{};
    lastError.store(FSOUND_NO_ERROR, std::memory_order_relaxed);
}

size_t Library::events(SoundlibEvent* out, size_t most) const
{
    const Stream* stream = playing ? playing : streams.empty() ? nullptr : streams.back().get();
    if (!stream) return 0;
    std::array<Event, EventLog::kSlots> recent;
    // `recent` has kSlots entries, so a larger `most` is cut to that.
    const size_t n = stream->streamer().counters().events.recent(recent.data(), std::min(most, recent.size()));
    for (size_t i = 0; i < n; ++i)
        out[i] = {static_cast<int>(recent[i].kind), static_cast<double>(recent[i].ns) / kNsPerSec,
                  recent[i].frames};
    return n;
}

void Library::status(SoundlibStatus* s) const
{
    *s = SoundlibStatus{};
    s->backend = initialised ? backend->name : "";
    s->outputType = output;
    s->initialised = initialised;
    s->sampleRate = rate;
    const Stream* stream = playing ? playing : streams.empty() ? nullptr : streams.back().get();
    Streamer::Playing p{};
    if (playing) {
        p = playing->streamer().playing();
        s->playing = 1;
        s->clockFallback = !p.toDevice;
    } else if (opened.device) {
        // What the device opened by init will hold once the stream plays.
        const uint32_t block = stream ? stream->streamer().blockFrames() : blockFor(UINT32_MAX);
        const uint32_t delay = opened.converter ? opened.converter->delayFrames() : 0;
        const DeviceFigures device = opened.device->figures();
        p = {false, device.rate, planLatency(backend->buffering, rate, block, device, delay), delay,
             device.bufferFrames, 0};
    }
    s->deviceRate = p.deviceRate;
    s->ringLeadFrames = static_cast<int>(p.latencyFrames);
    s->converterDelayFrames = static_cast<int>(p.converterDelayFrames);
    s->backendFrames = static_cast<int>(p.backendFrames);
    // The rate stays 0 when nothing plays and no device is open, and there is then nothing to
    // convert.
    if (p.deviceRate > 0) {
        // Widening the first term keeps the sum from wrapping at 32 bits. For example, 1024 + 16 +
        // 512 frames make 1552, about 32.3 ms at 48 kHz.
        const uint64_t held = uint64_t{p.latencyFrames} + p.converterDelayFrames + p.backendFrames;
        s->bufferingMs = framesToMs(held, p.deviceRate);
        s->marginMs = framesToMs(p.marginFrames, p.deviceRate);
        s->slackMs = framesToMs(slackFrames(p.marginFrames, p.deviceRate), p.deviceRate);
    }
    if (stream) {
        const StreamCounters& c = stream->streamer().counters();
        s->blockFrames = static_cast<int>(stream->streamer().blockFrames());
        // Each relaxed load stands alone, so counters read while the stream runs may belong to
        // slightly different moments.
        s->callbacks = c.callbacks.load(std::memory_order_relaxed);
        s->framesRendered = c.rendered.load(std::memory_order_relaxed);
        s->framesDelivered = c.delivered.load(std::memory_order_relaxed);
        s->underruns = c.underruns.load(std::memory_order_relaxed);
        s->underrunFrames = c.underrunFrames.load(std::memory_order_relaxed);
        s->deviceUnderflows = c.deviceUnderflows.load(std::memory_order_relaxed);
        s->devicesOpened = c.devicesAdopted.load(std::memory_order_relaxed);
        s->events = c.events.total();
    } else if (initialised) {
        s->blockFrames = static_cast<int>(blockFor(UINT32_MAX));
    }
}

} // namespace soundlib
