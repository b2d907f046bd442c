/*
 * Sleeps on a semaphore until a post or an absolute deadline, then drains leftover posts so that a
 * burst ends one sleep.
 */
#include "platform/soundlib/wakeup.h"

#include "platform/soundlib/realtime.h"

#include <time.h>

#include <cerrno>

namespace soundlib {

void Wakeup::sleepUntil(int64_t deadlineNs)
{
    int result;
    if (deadlineNs == kNever) {
        do result = sem_wait(&sem_);
        while (result != 0 && errno == EINTR);
    } else {
        const timespec until{static_cast<time_t>(deadlineNs / kNsPerSec), static_cast<long>(deadlineNs % kNsPerSec)};
        // The deadline is absolute, so retrying after a signal does not lengthen the sleep.
        do result = sem_clockwait(&sem_, CLOCK_MONOTONIC, &until);
        while (result != 0 && errno == EINTR);
    }
    // Several wake-ups since the last look count as one.
    clear();
}

void Wakeup::clear()
{
    while (sem_trywait(&sem_) == 0) {
    }
}

} // namespace soundlib
