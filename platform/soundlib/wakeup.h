// Wakes a thread that sleeps until something happens or a deadline passes.
// A wake-up is remembered until the sleeper next looks, so one that comes
// between the sleeper's last check and its sleep is not lost. Waking takes
// no lock and makes a system call only when someone sleeps.
#pragma once

#include <semaphore.h>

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
    void clear();

    // The one sleeping thread: until woken or the monotonic deadline (ns)
    // passes; kNever sleeps until woken.
    static constexpr int64_t kNever = INT64_MAX;
    void sleepUntil(int64_t deadlineNs);

private:
    sem_t sem_;
};

} // namespace soundlib
