#include "platform/soundlib/engine.h"

#include "platform/soundlib/realtime.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace soundlib {

namespace {

// A pulled device that takes nothing for this long is taken as lost (a
// server that died or hangs). Until it has taken its first fill (the primed
// ring and its own buffer) it gets longer: a server may take a while to
// start a new stream (PulseAudio's null sink, idle at a 2 s latency, first
// finishes the period it is sleeping through).
constexpr int64_t kStallNs = 500 * kNsPerMs;
constexpr int64_t kFirstPullNs = 3000 * kNsPerMs;
// The streamer looks at the ring at least this often and at most this often.
constexpr int64_t kMinSleepNs = kNsPerMs / 2;
constexpr int64_t kMaxSleepNs = 10 * kNsPerMs;
// How long after a device pull is due the streamer looks for the room it left.
constexpr int64_t kPullSlackNs = 300 * 1000;
// A pushed device's events run in slices this long, so that a stop request
// is seen soon.
constexpr int64_t kPumpSliceNs = 100 * kNsPerMs;
// On the clock, a streamer this far behind its schedule (a suspended
// machine) starts a new schedule instead of catching up in a burst.
constexpr int64_t kRebaseNs = 250 * kNsPerMs;

} // namespace

Engine::Engine(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
               uint32_t blockFrames)
    : handle_(handle), callback_(callback), userData_(userData), rate_(streamRate), block_(blockFrames),
      scratch_(new uint32_t[blockFrames]())
{
}

Engine::~Engine()
{
    // Freed only once the streamer has ended; a streamer that would not
    // end is left alone with its engine.
    if (streamer_.joinable()) streamer_.detach();
}

bool Engine::start()
{
    try {
        streamer_ = std::thread([this] { streamerMain(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool Engine::stop(int timeoutMs)
{
    stop_.store(true, std::memory_order_release);
    if (!streamer_.joinable()) return true;
    if (streamer_.get_id() == std::this_thread::get_id()) return false;
    if (!waitUntilSet(streamerDone_, timeoutMs)) return false;
    streamer_.join();
    return true;
}

void Engine::offer(Sink* sink)
{
    sinkWanted_.store(false, std::memory_order_release);
    offered_.store(sink, std::memory_order_release);
}

void Engine::takeSinks(Sink** inUse, Sink** onOffer)
{
    *inUse = current_;
    current_ = nullptr;
    *onOffer = offered_.exchange(nullptr, std::memory_order_acq_rel);
}

void Engine::blockCallbacks()
{
    blocked_.store(true, std::memory_order_seq_cst);
    if (streamerId_.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    while (inCallback_.load(std::memory_order_seq_cst)) sleepNs(kNsPerMs / 4);
}

Engine::Playing Engine::playing() const
{
    Playing p;
    p.toDevice = toDevice_.load(std::memory_order_acquire);
    p.deviceRate = deviceRate_.load(std::memory_order_relaxed);
    p.leadFrames = leadFrames_.load(std::memory_order_relaxed);
    p.converterDelayFrames = converterDelay_.load(std::memory_order_relaxed);
    p.backendFrames = backendFrames_.load(std::memory_order_relaxed);
    p.bufferingMs = p.deviceRate > 0
                        ? framesToMs(uint64_t{p.leadFrames} + p.converterDelayFrames + p.backendFrames, p.deviceRate)
                        : 0;
    return p;
}

bool Engine::renderBlock(uint32_t* frames)
{
    if (!render(frames)) return false;
    counters_.delivered.fetch_add(block_, std::memory_order_relaxed);
    return true;
}

bool Engine::render(uint32_t* frames)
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
    counters_.callbacks.fetch_add(1, std::memory_order_relaxed);
    counters_.rendered.fetch_add(block_, std::memory_order_relaxed);
    return true;
}

void Engine::adopt(Sink* sink)
{
    current_ = sink;
    adoptedNs_ = monotonicNs();
    Device& device = *sink->device;
    if (!device.pushed()) topUp(*sink);
    sink->primed.store(true, std::memory_order_release);
    deviceRate_.store(device.rate(), std::memory_order_relaxed);
    leadFrames_.store(device.pushed() ? 0 : sink->leadFrames, std::memory_order_relaxed);
    converterDelay_.store(sink->converter ? sink->converter->delayFrames() : 0, std::memory_order_relaxed);
    backendFrames_.store(device.bufferFrames(), std::memory_order_relaxed);
    toDevice_.store(true, std::memory_order_release);
    counters_.sinksAdopted.fetch_add(1, std::memory_order_relaxed);
}

void Engine::letGo()
{
    Sink* sink = current_;
    current_ = nullptr;
    toDevice_.store(false, std::memory_order_release);
    // The device path plays silence from here on and never reads the ring
    // again; whoever takes the sink back closes the device before freeing it.
    sink->lost.store(true, std::memory_order_release);
    // Free: no sink is offered while one lost waits here.
    lost_.store(sink, std::memory_order_release);
    sinkWanted_.store(true, std::memory_order_release);
    clockStartNs_ = monotonicNs();
    clockBlocks_ = 0;
}

bool Engine::pulledSinkLost(const Sink& sink, int64_t now) const
{
    if (sink.device->failed.load(std::memory_order_acquire)) return true;
    // The device counts no pull before the ring is primed, at adoption.
    const uint64_t pulled = sink.pulledFrames.load(std::memory_order_acquire);
    const bool firstFill = pulled <= uint64_t{sink.leadFrames} + sink.device->bufferFrames();
    const int64_t last = pulled == 0 ? adoptedNs_ : sink.lastPullNs.load(std::memory_order_relaxed);
    return now - last > (firstFill ? kFirstPullNs : kStallNs);
}

void Engine::topUp(Sink& sink)
{
    const int deviceRate = sink.device->rate();
    const uint32_t blockOut = framesAtRate(block_, rate_, deviceRate);
    while (!stop_.load(std::memory_order_acquire) && sink.ring.fill() + blockOut <= sink.leadFrames) {
        if (!render(scratch_.get())) return;
        if (sink.converter) {
            const uint32_t made = sink.converter->process(scratch_.get(), block_, sink.converted.get());
            sink.ring.push(sink.converted.get(), made);
        } else {
            sink.ring.push(scratch_.get(), block_);
        }
    }
}

int64_t Engine::nextPullDelayNs(const Sink& sink) const
{
    // Room for a block appears only when the device pulls: sleep until its
    // next pull is due instead of looking in between.
    const int deviceRate = sink.device->rate();
    const uint64_t fill = sink.ring.fill();
    const uint64_t blockOut = framesAtRate(block_, rate_, deviceRate);
    const uint64_t deficit = fill + blockOut > sink.leadFrames ? fill + blockOut - sink.leadFrames : 0;
    int64_t ns = framesToNs(deficit, deviceRate);
    const int64_t lastPull = sink.lastPullNs.load(std::memory_order_relaxed);
    if (lastPull > 0 && deficit > 0) {
        const int64_t nextPull =
            lastPull + framesToNs(sink.lastPullFrames.load(std::memory_order_relaxed), deviceRate) +
            kPullSlackNs;
        ns = nextPull - monotonicNs();
        // A pull that is late (the server takes its time) is waited for in
        // steps of a fifth of a block, not polled for.
        if (ns < kMinSleepNs) ns = framesToNs(block_ / 5, rate_);
    }
    return ns;
}

int64_t Engine::paceFromClock(int64_t now)
{
    if (now - (clockStartNs_ + framesToNs(clockBlocks_ * block_, rate_)) > kRebaseNs) {
        clockStartNs_ = now;
        clockBlocks_ = 0;
    }
    // Block n is due at the start plus n blocks' time; the first at once.
    while (!stop_.load(std::memory_order_acquire) &&
           clockStartNs_ + framesToNs(clockBlocks_ * block_, rate_) <= now) {
        render(scratch_.get());
        ++clockBlocks_;
        counters_.delivered.fetch_add(block_, std::memory_order_relaxed);
    }
    return clockStartNs_ + framesToNs(clockBlocks_ * block_, rate_) - monotonicNs();
}

void Engine::streamerMain()
{
    streamerId_.store(std::this_thread::get_id(), std::memory_order_release);
    pthread_setname_np(pthread_self(), "fmscope-stream");
    raisePriority(kStreamerPriority, kRaisedNice);
    clockStartNs_ = monotonicNs();

    while (!stop_.load(std::memory_order_acquire)) {
        if (!current_) {
            if (Sink* sink = offered_.exchange(nullptr, std::memory_order_acq_rel)) adopt(sink);
        }
        int64_t ns;
        const int64_t now = monotonicNs();
        if (!current_) {
            ns = paceFromClock(now);
        } else if (current_->device->pushed()) {
            if (!current_->device->pump(*this, now + kPumpSliceNs)) letGo();
            continue;
        } else if (pulledSinkLost(*current_, now)) {
            letGo();
            continue;
        } else {
            topUp(*current_);
            ns = nextPullDelayNs(*current_);
        }
        sleepNs(ns < kMinSleepNs ? kMinSleepNs : ns > kMaxSleepNs ? kMaxSleepNs : ns);
    }
    streamerDone_.store(true, std::memory_order_release);
}

} // namespace soundlib
