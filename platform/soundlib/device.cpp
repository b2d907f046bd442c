/*
 * Feeds a pulling device from the ring and measures what it takes. The streamer fills the ring and
 * sets primed; the device's thread then pops frames in deviceRequest() and publishes the counts by
 * which the engine paces itself and detects a stall. finishWithin() separately bounds the wait for
 * work that may hang.
 */
#include "platform/soundlib/device.h"

#include "platform/soundlib/realtime.h"

#include <time.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace soundlib {

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The ring and the converted buffer are sized through the converter member, conv being moved from
// by then, so Sink must declare converter before both.
Sink::Sink(std::unique_ptr<Device> dev, std::unique_ptr<RateConverter> conv, int rate,
           uint32_t blockFrames, uint32_t lead, StreamCounters& streamCounters)
    : device(std::move(dev)), converter(std::move(conv)), streamRate(rate), leadFrames(lead),
      // The streamer tops the ring up to the lead; one converted block may
      // overshoot it by the converter's burst.
      ring(lead + (converter ? converter->maxOutputFrames(blockFrames) : blockFrames)),
      converted(converter ? new uint32_t[converter->maxOutputFrames(blockFrames)]() : nullptr),
      counters(streamCounters)
{
}

void Sink::deviceRequest(void* out, uint32_t frames)
{
    // Silence given here is not counted as a pull, an underrun or delivered time.
    if (!primed.load(std::memory_order_acquire) || lost.load(std::memory_order_acquire)) {
        std::memset(out, 0, size_t{frames} * 4);
        return;
    }
    const uint32_t got = ring.pop(static_cast<uint32_t*>(out), frames);
    if (got < frames) {
        std::memset(static_cast<uint32_t*>(out) + got, 0, size_t{frames - got} * 4);
        counters.underruns.fetch_add(1, std::memory_order_relaxed);
        counters.underrunFrames.fetch_add(frames - got, std::memory_order_relaxed);
    }
    // Played time in the stream's frames, for pacing figures.
    const uint64_t rate = static_cast<uint64_t>(device->rate());
    // The remainder carries fractions between pulls: 512 frames at 48000 Hz for a 44100 Hz stream
    // are 470.4, so three pulls add 470, 470 and 471.
    deliveredRemainder += uint64_t{frames} * static_cast<uint64_t>(streamRate);
    counters.delivered.fetch_add(deliveredRemainder / rate, std::memory_order_relaxed);
    deliveredRemainder %= rate;
    lastPullFrames.store(frames, std::memory_order_relaxed);
    lastPullNs.store(monotonicNs(), std::memory_order_relaxed);
    // Stored last with release: a reader that acquires this count also sees the time of that pull.
    pulledFrames.fetch_add(frames, std::memory_order_release);
}

// False also when no thread could start, and then work never ran.
bool finishWithin(int timeoutMs, std::function<void()> work)
{
    // Shared with the helper, which may set it after this call has given up and returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread helper;
    try {
        helper = std::thread([work = std::move(work), done] {
            work();
            done->store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    if (!waitUntilSet(*done, timeoutMs)) {
        helper.detach();
        return false;
    }
    helper.join();
    return true;
}

} // namespace soundlib
