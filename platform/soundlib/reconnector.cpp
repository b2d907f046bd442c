#include "platform/soundlib/reconnector.h"

#include "platform/soundlib/realtime.h"

namespace soundlib {

Reconnector::Reconnector(Handover& handover, Reopen reopen) : handover_(handover), reopen_(std::move(reopen)) {}

bool Reconnector::start() { return thread_.start("fmscope-reconn", [this] { run(); }); }

bool Reconnector::stop()
{
    thread_.requestStop();
    handover_.lostSignal().wake();
    return thread_.join(Deadline::in(kReconnectorStopMs));
}

void Reconnector::run()
{
    // Nothing is attempted before the first device is lost: until then the
    // control thread hands them over.
    int64_t nextAttempt = Wakeup::kNever;
    for (;;) {
        // Until a device is lost, or while none is held, until the next
        // attempt is due.
        handover_.lostSignal().sleepUntil(handover_.empty() ? nextAttempt : Wakeup::kNever);
        if (thread_.stopRequested()) break;
        const Deadline deadline = Deadline::in(kAttemptMs);
        if (std::unique_ptr<Playback> lost = handover_.removeLost()) {
            closeOrAbandon(std::move(lost));
            nextAttempt = 0;  // try at once: the server may only have restarted
        }
        const int64_t now = monotonicNs();
        if (handover_.empty() && now >= nextAttempt && !thread_.stopRequested()) {
            Reopened attempt = reopen_(deadline);
            if (attempt.playback)
                handover_.offer(std::move(attempt.playback));
            else
                nextAttempt = now + int64_t{attempt.serverAnswered ? kRetryMs : kLookMs} * kNsPerMs;
        }
    }
}

} // namespace soundlib
