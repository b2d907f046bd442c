#include "platform/soundlib/exit_hook.h"

#include "platform/soundlib/library.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/stream.h"
#include "platform/soundlib/timeouts.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace soundlib {

namespace {

// Read by the hook, which must not wait for the library's lock.
std::atomic<Stream*> watched{nullptr};

void atExit()
{
    // A callback still running after kCallbackStuckMs is stuck: the exit
    // goes on without it (no new one starts).
    if (Stream* stream = watched.load(std::memory_order_acquire))
        stream->blockCallbacks(Deadline::in(kCallbackStuckMs));
    Library& l = library();
    std::unique_lock<std::mutex> lock(l.mutex, std::defer_lock);
    const Deadline deadline = Deadline::in(kShutdownMs);
    while (!lock.try_lock() && !deadline.passed()) sleepNs(kNsPerMs);
    if (lock.owns_lock()) l.stopAll();
}

} // namespace

void installExitHook()
{
    static bool installed = false;
    if (installed) return;
    std::atexit(&atExit);
    installed = true;
}

void watchAtExit(Stream* stream) { watched.store(stream, std::memory_order_release); }

void forgetAtExit(Stream* stream)
{
    Stream* expected = stream;
    watched.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

} // namespace soundlib
