#include "platform/soundlib/streamer.h"

#include "platform/soundlib/realtime.h"
#include "platform/soundlib/timeouts.h"

#include <cstring>

namespace soundlib {

// The streamer's shortest sleep on the clock, its longest at all (timeouts.h),
// and how long after a device's pull is due it looks for the room left.
constexpr int64_t kMinSleepNs = kNsPerMs / 2;
constexpr int64_t kMaxSleepNs = kStreamerSleepMaxMs * kNsPerMs;
constexpr int64_t kPullSlackNs = 300 * 1000;

Streamer::Streamer(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
                   uint32_t blockFrames)
    : handle_(handle), callback_(callback), userData_(userData), rate_(streamRate), block_(blockFrames),
      scratch_(new uint32_t[blockFrames]()), pacer_(streamRate, blockFrames),
      counters_(std::make_shared<StreamCounters>())
{
}

bool Streamer::start() { return thread_.start("fmscope-stream", [this] { run(); }); }

bool Streamer::stop() { return thread_.stop(Deadline::in(kStreamerStopMs)); }

bool Streamer::blockCallbacks(Deadline deadline)
{
    blocked_.store(true, std::memory_order_seq_cst);
    return thread_.isCurrent() ||
           pollUntil([this] { return !inCallback_.load(std::memory_order_seq_cst); }, deadline, kNsPerMs / 4);
}

Streamer::Playing Streamer::playing() const
{
    return {toDevice_.load(std::memory_order_acquire), deviceRate_.load(std::memory_order_relaxed),
            latencyFrames_.load(std::memory_order_relaxed), converterDelay_.load(std::memory_order_relaxed),
            backendFrames_.load(std::memory_order_relaxed), marginFrames_.load(std::memory_order_relaxed)};
}

bool Streamer::renderBlock(uint32_t* frames)
{
    if (!render(frames)) return false;
    counters_->delivered.fetch_add(block_, std::memory_order_relaxed);
    return true;
}

bool Streamer::render(uint32_t* frames)
{
    inCallback_.store(true, std::memory_order_seq_cst);
    if (blocked_.load(std::memory_order_seq_cst)) {
        inCallback_.store(false, std::memory_order_release);
        return false;
    }
    const int bytes = static_cast<int>(block_ * 4);
    std::memset(frames, 0, static_cast<size_t>(bytes));
    callback_(handle_, frames, bytes, userData_);
    inCallback_.store(false, std::memory_order_release);
    counters_->callbacks.fetch_add(1, std::memory_order_relaxed);
    counters_->rendered.fetch_add(block_, std::memory_order_relaxed);
    return true;
}

void Streamer::adopt(Playback* playback)
{
    current_ = playback;
    adoptedNs_ = monotonicNs();
    Device& device = *playback->device;
    if (!device.pushed()) topUp(*playback);
    playback->phase.store(Playback::Phase::kPrimed, std::memory_order_release);
    deviceRate_.store(device.rate(), std::memory_order_relaxed);
    latencyFrames_.store(device.pushed() ? 0 : playback->latencyFrames, std::memory_order_relaxed);
    converterDelay_.store(playback->converter ? playback->converter->delayFrames() : 0, std::memory_order_relaxed);
    backendFrames_.store(device.bufferFrames(), std::memory_order_relaxed);
    marginFrames_.store(playback->marginFrames(), std::memory_order_relaxed);
    toDevice_.store(true, std::memory_order_release);
    counters_->devicesAdopted.fetch_add(1, std::memory_order_relaxed);
}

void Streamer::markLost()
{
    current_ = nullptr;
    toDevice_.store(false, std::memory_order_release);
    handover_.markLost();
    pacer_.restart(monotonicNs());
}

bool Streamer::topUp(Playback& playback)
{
    while (!thread_.stopRequested() && playback.hasRoomForBlock()) {
        if (!render(scratch_.get())) return false;
        const uint32_t* out = playback.converter ? playback.converted.get() : scratch_.get();
        uint32_t made = block_;
        // Frames lost in the converter or beyond the ring would break the
        // stream: the device is given up and opened again, all anew.
        if ((playback.converter &&
             !playback.converter->process(scratch_.get(), block_, playback.converted.get(), &made)) ||
            playback.ring.push(out, made) < made) {
            playback.device->failed.store(true, std::memory_order_release);
            return true;
        }
    }
    return true;
}

int64_t Streamer::roomDueInNs(const Playback& playback) const
{
    // Room for a block appears only when the device pulls: at its last
    // pace, the pull that makes room is due this long from now; 0 when it
    // is due already or its pace is not known yet.
    const uint64_t fill = playback.ring.fill() + playback.blockOutFrames;
    const uint64_t deficit = fill > playback.latencyFrames ? fill - playback.latencyFrames : 0;
    const int64_t lastPull = playback.lastTakenNs.load(std::memory_order_relaxed);
    const uint32_t pull = playback.lastTakenFrames.load(std::memory_order_relaxed);
    if (deficit == 0 || lastPull == 0 || pull == 0) return 0;
    const uint64_t pulls = (deficit + pull - 1) / pull;
    const int64_t ns = lastPull + framesToNs(pulls * pull, playback.device->rate()) + kPullSlackNs - monotonicNs();
    return ns > 0 ? ns : 0;
}

void Streamer::waitForRoom(Playback& playback)
{
    // On the clock until the pull that makes room is due, so that a device
    // keeping time never has to wake the streamer. A late pull (ALSA's
    // PulseAudio plugin pulls late, then two periods in a row) is waited for
    // on its own signal: a poll lost the time the block had to be made in.
    const int64_t dueNs = roomDueInNs(playback);
    if (dueNs > kMaxSleepNs) {
        sleepNs(kMaxSleepNs);
        return;
    }
    if (dueNs > 0) sleepNs(dueNs);
    playback.roomSignal.clear();
    if (!playback.hasRoomForBlock()) playback.roomSignal.sleepUntil(monotonicNs() + kMaxSleepNs);
}

int64_t Streamer::paceFromClock(int64_t now)
{
    pacer_.keepUp(now);
    // Block n is due at the start plus n blocks' time; the first at once.
    while (!thread_.stopRequested() && pacer_.due() <= now) {
        renderBlock(scratch_.get());
        pacer_.advance();
    }
    return pacer_.due() - monotonicNs();
}

void Streamer::run()
{
    raisePriority(kStreamerPriority, kRaisedNice);
    current_ = nullptr;  // a stream played again starts on the clock
    pacer_.restart(monotonicNs());

    while (!thread_.stopRequested()) {
        if (!current_) {
            if (Playback* offered = handover_.adopt()) adopt(offered);
        }
        if (!current_) {
            const int64_t ns = paceFromClock(monotonicNs());
            sleepNs(ns < kMinSleepNs ? kMinSleepNs : ns > kMaxSleepNs ? kMaxSleepNs : ns);
        } else if (current_->device->pushed()) {
            const bool working = current_->device->iterate(*this, monotonicNs() + kEventSliceMs * kNsPerMs);
            if (!working || current_->stalled(monotonicNs(), adoptedNs_)) markLost();
        } else if (current_->stalled(monotonicNs(), adoptedNs_)) {
            markLost();
        } else if (topUp(*current_)) {
            waitForRoom(*current_);
        } else {
            sleepNs(kMinSleepNs);  // callbacks blocked: the stream is stopping
        }
    }
}

} // namespace soundlib
