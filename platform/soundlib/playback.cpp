#include "platform/soundlib/playback.h"

#include "platform/soundlib/backends.h"

#include "audio/fsound.h"

#include <cstring>
#include <utility>
#include <new>

namespace soundlib {

Playback::Playback(OpenedDevice& opened, int rate, uint32_t blockFrames, uint32_t latency,
                   std::shared_ptr<StreamCounters> streamCounters)
    // The streamer tops the ring up to its latency; one converted block may
    // overshoot it by the converter's burst.
    : ring(latency + (opened.converter ? opened.converter->maxOutputFrames(blockFrames) : blockFrames)),
      converted(opened.converter ? new uint32_t[opened.converter->maxOutputFrames(blockFrames)]() : nullptr),
      device(std::move(opened.device)), converter(std::move(opened.converter)), streamRate(rate),
      latencyFrames(latency), blockOutFrames(framesAtRate(blockFrames, rate, device->rate())),
      counters(std::move(streamCounters))
{
}

void Playback::deviceRequest(void* out, uint32_t frames)
{
    // A device may fill its whole buffer at once when it starts (ALSA's
    // takes its three periods in a row before its PulseAudio plugin starts),
    // faster than the streamer can add to the primed ring: that fill is
    // silence, so the ring's first frame meets the device's steady pace.
    if (phase.load(std::memory_order_acquire) != Phase::kPrimed || startSilenceFrames < device->bufferFrames()) {
        std::memset(out, 0, size_t{frames} * 4);
        startSilenceFrames += frames;
        return;
    }
    const int64_t now = monotonicNs();
    noteRefill(now);
    const uint32_t got = ring.pop(static_cast<uint32_t*>(out), frames);
    if (hasRoomForBlock()) roomSignal.wake();
    if (got < frames) {
        std::memset(static_cast<uint32_t*>(out) + got, 0, size_t{frames - got} * 4);
        noteSilence(Silence::kRingShort, frames - got);
    }
    refillLeftFrames = refillLeftFrames > frames ? refillLeftFrames - frames : 0;
    // Played time in the stream's frames, for pacing figures.
    const uint64_t rate = static_cast<uint64_t>(device->rate());
    deliveredRemainder += uint64_t{frames} * static_cast<uint64_t>(streamRate);
    counters->delivered.fetch_add(deliveredRemainder / rate, std::memory_order_relaxed);
    deliveredRemainder %= rate;
    noteTaken(frames, now);
}

void Playback::noteRefill(int64_t nowNs)
{
    // A device that took nothing for longer than its buffer lasts was held up
    // itself (its server or its thread) and ran dry; it now takes a whole
    // buffer in a row from a ring sized for its steady pace (ALSA's PulseAudio
    // plugin after its server ran dry), while the streamer builds the ring up
    // again over the next latency's worth.
    const int64_t last = lastTakenNs.load(std::memory_order_relaxed);
    const int rate = device->rate();
    if (last != 0 && nowNs - last > framesToNs(uint64_t{device->bufferFrames()} + device->periodFrames(), rate)) {
        refillLeftFrames = uint64_t{device->bufferFrames()} + latencyFrames;
        refillRanShort = false;
    }
}

void Playback::noteSilence(Silence silence, uint64_t frames)
{
    // A pull never waits on the layer: what the ring lacks is the layer's
    // lateness, unless the device is refilling a buffer it let run dry while
    // held up itself (noteRefill): then it is that hold-up, once a refill. A
    // pushing server plays what it holds while the streamer is away from it:
    // away longer than its margin, the layer may have let it run dry.
    const bool refilling = silence == Silence::kRingShort && refillLeftFrames > 0;
    if ((refilling && std::exchange(refillRanShort, true)) || (silence == Silence::kAway && frames <= marginFrames()))
        return;
    const int64_t now = monotonicNs();
    if (silence == Silence::kXrun || refilling) {
        counters->deviceUnderflows.fetch_add(1, std::memory_order_relaxed);
        counters->events.record(EventKind::kDeviceUnderflow, now, 0);
        return;
    }
    if (silence == Silence::kAway) frames -= marginFrames();
    counters->underruns.fetch_add(1, std::memory_order_relaxed);
    counters->underrunFrames.fetch_add(frames, std::memory_order_relaxed);
    counters->events.record(silence == Silence::kAway ? EventKind::kLateAnswer : EventKind::kUnderrun, now, frames);
}

uint32_t Playback::marginFrames() const
{
    const uint32_t buffer = device->bufferFrames();
    const uint32_t period = device->periodFrames();
    if (device->pushed()) return buffer > period ? buffer - period : 0;
    uint32_t cycle = 1;
    while (cycle * 2 <= period) cycle *= 2;
    return period ? cycle : 0;
}

uint32_t slackFrames(uint32_t marginFrames, int rate)
{
    const uint64_t answer = static_cast<uint64_t>(kAnswerAfterStopNs * rate / kNsPerSec);
    return marginFrames > answer ? static_cast<uint32_t>(marginFrames - answer) : 0;
}

bool Playback::stalled(int64_t nowNs, int64_t adoptedNs) const
{
    if (device->failed.load(std::memory_order_acquire)) return true;
    const uint64_t taken = takenFrames.load(std::memory_order_acquire);
    const bool firstFill = taken <= uint64_t{latencyFrames} + device->bufferFrames();
    const int64_t last = taken == 0 ? adoptedNs : lastTakenNs.load(std::memory_order_relaxed);
    // Until it has taken its first fill (the primed ring and its own
    // buffer) the device gets longer (timeouts.h).
    const int limitMs = firstFill ? kFirstFillMs : device->pushed() ? kPushedStallMs : kPulledStallMs;
    return nowNs - last > limitMs * kNsPerMs;
}

bool openForStream(const Backend& backend, const Driver& driver, bool orDefault, int streamRate, Deadline deadline,
                   OpenedDevice* opened, int* error, bool* answered)
{
    try {
        opened->device = openDevice(backend, driver, orDefault, streamRate, deadline, error, answered);
        if (!opened->device) return false;
        if (opened->device->rate() != streamRate) {
            opened->converter = RateConverter::create(streamRate, opened->device->rate());
            if (!opened->converter) {
                closeOrAbandon(std::move(opened->device));
                *error = FSOUND_ERROR_FORMAT_REFUSED;
                return false;
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        if (opened->device) closeOrAbandon(std::move(opened->device));
        *error = FSOUND_ERROR_OUT_OF_MEMORY;
        return false;
    }
}

std::unique_ptr<Playback> makePlayback(OpenedDevice& opened, const BufferingRequest& request, int streamRate,
                                       uint32_t blockFrames, std::shared_ptr<StreamCounters> counters)
{
    const uint32_t delay = opened.converter ? opened.converter->delayFrames() : 0;
    const uint32_t latency = planLatency(request, streamRate, blockFrames, opened.device->figures(), delay);
    try {
        return std::make_unique<Playback>(opened, streamRate, blockFrames, latency, std::move(counters));
    } catch (const std::bad_alloc&) {
        closeOrAbandon(std::move(opened.device));
        return nullptr;
    }
}

Reopened reopenPlayback(const Backend& backend, const Driver& driver, int streamRate, uint32_t blockFrames,
                        std::shared_ptr<StreamCounters> counters, Deadline deadline)
{
    Reopened result;
    int error = FSOUND_NO_ERROR;
    OpenedDevice opened;
    if (!openForStream(backend, driver, true, streamRate, deadline, &opened, &error, &result.serverAnswered))
        return result;
    std::unique_ptr<Playback> playback =
        makePlayback(opened, backend.buffering, streamRate, blockFrames, std::move(counters));
    if (!playback) return result;
    if (playback->device->start(*playback, deadline))
        result.playback = std::move(playback);
    else
        closeOrAbandon(std::move(playback));
    return result;
}

bool closeOrAbandon(std::unique_ptr<Playback> playback, Deadline deadline)
{
    if (playback->device->close(deadline)) return true;
    abandon(std::move(playback));
    return false;
}

bool closeOrAbandon(std::unique_ptr<Device> device, Deadline deadline)
{
    if (device->close(deadline)) return true;
    abandon(std::move(device));
    return false;
}

} // namespace soundlib
