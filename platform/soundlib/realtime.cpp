/*
 * Clock, sleep and scheduling calls for the calling thread. Sleeps resume after a signal. The
 * priority scope saves the thread's scheduling, raises it and puts it back at its end.
 */
#include "platform/soundlib/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace soundlib {

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleepNs(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
    // An interrupted sleep writes the time left back into ts, so the retry waits only for the
    // remainder.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void sleepUntilNs(int64_t deadline)
{
    timespec ts{static_cast<time_t>(deadline / kNsPerSec), static_cast<long>(deadline % kNsPerSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Linux keeps a nice value per thread, so passing this id touches the caller alone.
static id_t threadId() { return static_cast<id_t>(syscall(SYS_gettid)); }

void raisePriority(int realtimePriority, int nice)
{
    sched_param param{};
    param.sched_priority = realtimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
        setpriority(PRIO_PROCESS, threadId(), nice);
}

DevicePriorityScope::DevicePriorityScope()
{
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy_, &param);
    priority_ = param.sched_priority;
    // -1 is a valid nice value as well as the error return, so only errno tells them apart.
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, threadId());
    if (errno != 0) nice_ = 0;
    raisePriority(kDevicePriority, kRaisedNice);
}

DevicePriorityScope::~DevicePriorityScope()
{
    sched_param param{};
    param.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &param);
    setpriority(PRIO_PROCESS, threadId(), nice_);
}

} // namespace soundlib
