// The one place where the layer changes the process as a whole, so that
// probing and opening print nothing and start no server. Done once, before the
// first probe, and never undone:
//   - ALSA's error printer (alsa-lib's and its plugins'), libjack's printers and
//     libpipewire's log (its modules' too, louder under PIPEWIRE_DEBUG) are silent;
//   - JACK_NO_START_SERVER is set unless the environment sets it: every client
//     reads it, and listing JACK's ports must not start a server;
//   - glibc's mmap threshold stays at its starting value: each PipeWire
//     stream's converter takes megabytes of zeroed scratch, and glibc raises
//     the threshold past a block it has unmapped once, so the next stream's
//     scratch would come from the reopening thread's heap and stay resident;
//   - glibc's unwinder is loaded now, by a thread that ends at once: glibc
//     loads it, inside the loader's locks, for the first thread to end through
//     pthread_exit or a cancel, and libjack cancels its threads asynchronously
//     even as they end: one cancelled inside that load would take the locks
//     with it, and every thread start, library load and the exit would hang.
#include "platform/soundlib/backends.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <malloc.h>
#include <pthread.h>
#include <pipewire/pipewire.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace soundlib {

namespace {

void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
void silentJack(const char*) {}

void silentLog(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void silentLogv(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void silentLogt(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, ...) {}
void silentLogtv(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*, const char*, va_list) {}
void silentTopicInit(void*, spa_log_topic*) {}

spa_log* silentPipeWireLog()
{
    static const spa_log_methods methods = [] {
        spa_log_methods m{};
        m.version = SPA_VERSION_LOG_METHODS;
        m.log = &silentLog;
        m.logv = &silentLogv;
        m.logt = &silentLogt;
        m.logtv = &silentLogtv;
        m.topic_init = &silentTopicInit;
        return m;
    }();
    static spa_log log = [] {
        spa_log l{};
        l.iface.type = SPA_TYPE_INTERFACE_Log;
        l.iface.version = SPA_VERSION_LOG;
        l.iface.cb.funcs = &methods;
        l.level = SPA_LOG_LEVEL_NONE;
        return l;
    }();
    return &log;
}

// glibc's own starting threshold.
constexpr int kMmapThresholdBytes = 128 * 1024;

void* endAtOnce(void*) { pthread_exit(nullptr); }

void loadUnwinder()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &endAtOnce, nullptr) == 0) pthread_join(thread, nullptr);
}

} // namespace

void quietLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(&silentAlsa);
        jack_set_error_function(&silentJack);
        jack_set_info_function(&silentJack);
        setenv("JACK_NO_START_SERVER", "1", 0);
        pw_log_set(silentPipeWireLog());  // before pw_init, which would install its own
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
        mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
        loadUnwinder();
    });
}

} // namespace soundlib
