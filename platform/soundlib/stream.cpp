#include "platform/soundlib/stream.h"

#include "platform/soundlib/library.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace soundlib {

namespace {

// The stream whose callbacks the exit hook stops: named from before its
// streamer starts until it has ended. Read by the hook, which must not wait
// for the library's lock.
std::atomic<Stream*> watched{nullptr};

void atExit()
{
    if (Stream* stream = watched.load(std::memory_order_acquire))
        stream->blockCallbacks(Deadline::in(kCallbackStuckMs));
    Library& l = library();
    std::unique_lock<std::mutex> lock(l.mutex, std::defer_lock);
    if (pollUntil([&lock] { return lock.try_lock(); }, Deadline::in(kShutdownMs))) l.stopAll();
}

} // namespace

void Stream::installExitHook()
{
    static bool installed = false;
    if (!installed) installed = std::atexit(&atExit) == 0;
}

std::unique_ptr<Stream> Stream::create(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
                                       uint32_t blockFrames)
{
    try {
        return std::make_unique<Stream>(callback, userData, streamRate, blockFrames);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Stream::Stream(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate, uint32_t blockFrames)
    : streamer_(this, callback, userData, streamRate, blockFrames)
{
}

int Stream::play(std::unique_ptr<Playback> first, Reopen reopen, Deadline deadline)
{
    // A reconnect thread left by a play that failed to stop still runs.
    if (reconnector_.started()) {
        closeOrAbandon(std::move(first));
        return FSOUND_ERROR_STARTING_PLAYBACK;
    }
    reopen_ = std::move(reopen);
    // The reconnect thread first: it sleeps until a device is lost.
    watched.store(this, std::memory_order_release);
    if (!reconnector_.start("fmscope-reconn", [this] { reconnect(); }) || !streamer_.start()) {
        stop();
        closeOrAbandon(std::move(first));
        return FSOUND_ERROR_STARTING_PLAYBACK;
    }
    Playback& playback = *first;
    if (playback.device->start(playback, deadline))
        streamer_.handover().offer(std::move(first));
    else
        streamer_.handover().offerLost(std::move(first));
    playing_ = true;
    return FSOUND_NO_ERROR;
}

bool Stream::stop()
{
    reconnector_.requestStop();
    streamer_.handover().lostSignal().wake();
    const bool reconnectorEnded = reconnector_.join(Deadline::in(kReconnectorStopMs));
    const bool streamerEnded = streamer_.stop();
    Stream* self = this;
    if (streamerEnded) watched.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    if (!reconnectorEnded || !streamerEnded) return false;
    playing_ = false;
    if (std::unique_ptr<Playback> held = streamer_.handover().removeAny()) closeOrAbandon(std::move(held));
    return true;
}

void Stream::reconnect()
{
    Handover& handover = streamer_.handover();
    int64_t nextAttempt = Wakeup::kNever;
    for (;;) {
        // Until a device is lost or, while none is held, the next attempt is due.
        handover.lostSignal().sleepUntil(handover.empty() ? nextAttempt : Wakeup::kNever);
        if (reconnector_.stopRequested()) break;
        const Deadline deadline = Deadline::in(kAttemptMs);
        if (std::unique_ptr<Playback> lost = handover.removeLost()) {
            closeOrAbandon(std::move(lost));
            nextAttempt = 0;  // try at once: the server may only have restarted
        }
        const int64_t now = monotonicNs();
        if (handover.empty() && now >= nextAttempt && !reconnector_.stopRequested()) {
            Reopened attempt = reopen_(deadline);
            // A stop asked for meanwhile finds nothing offered to leave
            // playing: the playback is closed here instead.
            if (attempt.playback && reconnector_.stopRequested())
                closeOrAbandon(std::move(attempt.playback));
            else if (attempt.playback)
                handover.offer(std::move(attempt.playback));
            else
                nextAttempt = now + int64_t{attempt.serverAnswered ? kRetryMs : kLookMs} * kNsPerMs;
        }
    }
}

} // namespace soundlib
