// Wakes a thread that sleeps until something happens or a deadline passes.
// A wake-up is remembered until the sleeper next looks, so one that comes
// between the sleeper's last check and its sleep is not lost. Waking takes
// no lock and makes a system call only when someone sleeps.
#pragma once

#include "platform/soundlib/realtime.h"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace soundlib {

class Wakeup {
public:
    Wakeup() { sem_init(&sem_, 0, 0); }
    ~Wakeup() { sem_destroy(&sem_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread.
    void wake() { sem_post(&sem_); }

    // The one sleeping thread: forget the wake-ups given so far.
    void clear()
    {
        while (sem_trywait(&sem_) == 0) {
        }
    }

    // The one sleeping thread: until woken or the monotonic deadline (ns)
    // passes; kNever sleeps until woken. Several wake-ups since the last
    // look count as one.
    static constexpr int64_t kNever = INT64_MAX;
    void sleepUntil(int64_t deadlineNs)
    {
        const timespec until{static_cast<time_t>(deadlineNs / kNsPerSec), static_cast<long>(deadlineNs % kNsPerSec)};
        while ((deadlineNs == kNever ? sem_wait(&sem_) : sem_clockwait(&sem_, CLOCK_MONOTONIC, &until)) != 0 &&
               errno == EINTR) {
        }
        clear();
    }

private:
    sem_t sem_;
};

} // namespace soundlib
