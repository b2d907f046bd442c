#include "platform/soundlib/reconnector.h"

#include "platform/soundlib/realtime.h"

namespace soundlib {

Reconnector::Reconnector(Handover& handover, Reopen reopen) : handover_(handover), reopen_(std::move(reopen)) {}

bool Reconnector::start() { return thread_.start("fmscope-reconn", [this] { run(); }); }

bool Reconnector::stop(int timeoutMs)
{
    thread_.requestStop();
    handover_.lostSignal().wake();
    return thread_.join(timeoutMs);
}

void Reconnector::run()
{
    // Nothing is attempted before the first device is lost: until then the
    // control thread hands them over.
    int64_t nextAttempt = Wakeup::kNever;
    for (;;) {
        // Until a device is lost, or while one is wanted, until the next
        // attempt is due.
        handover_.lostSignal().sleepUntil(handover_.wanted() ? nextAttempt : Wakeup::kNever);
        if (thread_.stopRequested()) break;
        if (std::unique_ptr<Playback> lost = handover_.takeLost()) {
            closeOrAbandon(std::move(lost), kCloseMs);
            nextAttempt = 0;  // try at once: the server may only have restarted
        }
        const int64_t now = monotonicNs();
        if (handover_.wanted() && now >= nextAttempt) {
            Reopened attempt = reopen_();
            if (attempt.playback)
                handover_.offer(std::move(attempt.playback));
            else
                nextAttempt = now + int64_t{attempt.serverAnswered ? kRetryMs : kLookMs} * kNsPerMs;
        }
    }
}

} // namespace soundlib
