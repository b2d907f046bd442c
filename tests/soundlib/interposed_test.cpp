// What only an interposed C library can show: the streamer allocates
// nothing once it plays (rate conversion included); a thread that cannot be
// created becomes an error code, never an exception through C, and never
// leaves a stream freed under a thread that still runs; memory that runs out
// leaves nothing behind; a JACK client whose close never returns holds
// nothing up, nor one whose helper starts late; a PulseAudio server lost at
// any step of the connection's handshake ends the open, and one whose
// teardown hangs holds no shutdown; no libpipewire context is made while
// PipeWire is away; a server stopped in the middle of an attempt holds no
// shutdown. malloc, free and pthread_create are replaced in this
// executable, so it is not built with the sanitizers, which replace them
// too; so are calls of libjack, libpulse and libpipewire, and the socket
// calls libpulse makes.
#include "helpers.h"

#include "audio/fsound.h"
#include "platform/soundlib/rate_converter.h"
#include "platform/soundlib/soundlib_extras.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pthread.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<bool> counting{false};
std::atomic<bool> threadsFail{false};
std::atomic<pthread_t> watched{};
std::atomic<bool> watching{false};
std::atomic<int> allocations{0};

bool onWatchedThread()
{
    return watching.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), watched.load(std::memory_order_relaxed));
}

void noteAllocation()
{
    if (counting.load(std::memory_order_relaxed) && onWatchedThread())
        allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations on the watched thread: the n-th from arming fails (0: none),
// and the blocks made meanwhile are tracked until freed.
std::atomic<int> failAllocationAt{0};
std::atomic<int> allocationsSinceArmed{0};
std::atomic<bool> tracking{false};
constexpr int kTracked = 1024;
std::atomic<void*> tracked[kTracked];

void track(void* block)
{
    if (!block || !tracking.load(std::memory_order_relaxed) || !onWatchedThread()) return;
    for (auto& slot : tracked) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block)) return;
    }
}

void untrack(void* block)
{
    if (!block || !tracking.load(std::memory_order_relaxed)) return;
    for (auto& slot : tracked) {
        void* expected = block;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

int stillTracked()
{
    int live = 0;
    for (auto& slot : tracked) live += slot.load() != nullptr;
    return live;
}

bool allocationFails()
{
    const int at = failAllocationAt.load(std::memory_order_relaxed);
    return at > 0 && onWatchedThread() && allocationsSinceArmed.fetch_add(1) + 1 == at;
}

// Blocks freed while recording, by any thread.
std::atomic<bool> recordingFrees{false};
constexpr int kFreesKept = 1 << 16;
std::atomic<void*> freedBlocks[kFreesKept];
std::atomic<int> freesRecorded{0};

void recordFree(void* block)
{
    if (!block || !recordingFrees.load(std::memory_order_relaxed)) return;
    const int i = freesRecorded.fetch_add(1);
    if (i < kFreesKept) freedBlocks[i].store(block);
}

bool wasFreed(const void* block)
{
    const int n = std::min(freesRecorded.load(), kFreesKept);
    for (int i = 0; i < n; ++i)
        if (freedBlocks[i].load() == block) return true;
    return false;
}

// pthread_create: the n-th call from arming fails (0: none), once the
// stream's callback is held if it comes to that: a thread that cannot start
// while the stream already plays.
std::atomic<int> failThreadAt{0};
std::atomic<int> threadsSinceArmed{0};
std::atomic<bool> holdCallback{false};
std::atomic<bool> callbackHeld{false};

bool threadFails()
{
    if (threadsFail.load()) return true;
    const int at = failThreadAt.load();
    if (at == 0 || threadsSinceArmed.fetch_add(1) + 1 != at) return false;
    for (int i = 0; i < 500 && !callbackHeld.load(); ++i) usleep(1000);
    return true;
}

// libpulse talks to its server by recvmsg, send and sendmsg: from the n-th
// of those calls on (0: never), the server has gone, as when it is killed.
std::atomic<int> serverGoneAtCall{0};
std::atomic<int> serverCalls{0};

bool serverGone()
{
    const int at = serverGoneAtCall.load();
    return at > 0 && serverCalls.fetch_add(1) + 1 >= at;
}

// jack_client_close held while this is set, as libjack's own close is held
// for good now and then when its server dies or restarts meanwhile. It holds
// the lock opens take meanwhile, as libjack's does.
std::atomic<bool> jackCloseHangs{false};
std::mutex jackOpenLock;

// The next thread created runs its body this late, as a loaded machine may
// start a thread.
std::atomic<int> nextThreadLateMs{0};

struct LateStart {
    void* (*start)(void*);
    void* arg;
    int lateMs;
};

void* startLate(void* late)
{
    const LateStart l = *static_cast<LateStart*>(late);
    delete static_cast<LateStart*>(late);
    usleep(static_cast<useconds_t>(l.lateMs) * 1000);
    return l.start(l.arg);
}

// pa_context_disconnect held while this is set: libpulse's teardown looping
// for ever, as it did once when its server went at the wrong moment.
std::atomic<bool> pulseTeardownHangs{false};

// pw_core_disconnect held while this is set, as libpulse's teardown is
// held by pulseTeardownHangs.
std::atomic<bool> pipeWireTeardownHangs{false};

// libpipewire's contexts made, each loading and unloading its modules.
std::atomic<int> pipeWireContexts{0};

// A server stopped (SIGSTOP) the moment the layer (or a plugin it loads)
// first makes the named call once armed: each is one that comes only once
// the server answers, in the middle of an attempt.
std::atomic<PrivateServer*> pausing{nullptr};
std::atomic<const char*> pauseAt{nullptr};
std::atomic<bool> paused{false};

void pauseIfAt(const char* call)
{
    const char* armed = pauseAt.load();
    if (!armed || std::strcmp(armed, call) != 0 || !pauseAt.compare_exchange_strong(armed, nullptr)) return;
    pausing.load()->pause();
    paused = true;
}

template <typename F> F real(const char* name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" {

void* malloc(size_t size)
{
    noteAllocation();
    if (allocationFails()) return nullptr;
    void* block = __libc_malloc(size);
    track(block);
    return block;
}

void* calloc(size_t count, size_t size)
{
    noteAllocation();
    if (allocationFails()) return nullptr;
    void* block = __libc_calloc(count, size);
    track(block);
    return block;
}

void free(void* block)
{
    untrack(block);
    recordFree(block);
    __libc_free(block);
}

void* realloc(void* old, size_t size)
{
    noteAllocation();
    return __libc_realloc(old, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (threadFails()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = real<Create>("pthread_create");
    if (const int lateMs = nextThreadLateMs.exchange(0))
        return create(thread, attr, &startLate, new LateStart{start, arg, lateMs});
    return create(thread, attr, start, arg);
}

void pa_context_disconnect(pa_context* context)
{
    while (pulseTeardownHangs.load()) usleep(1000);
    static const auto disconnect = real<void (*)(pa_context*)>("pa_context_disconnect");
    disconnect(context);
}

pa_operation* pa_context_get_server_info(pa_context* context, pa_server_info_cb_t callback, void* user)
{
    pauseIfAt("pa_context_get_server_info");
    static const auto ask =
        real<pa_operation* (*)(pa_context*, pa_server_info_cb_t, void*)>("pa_context_get_server_info");
    return ask(context, callback, user);
}

pa_stream* pa_stream_new(pa_context* context, const char* name, const pa_sample_spec* format, const pa_channel_map* map)
{
    pauseIfAt("pa_stream_new");
    static const auto make =
        real<pa_stream* (*)(pa_context*, const char*, const pa_sample_spec*, const pa_channel_map*)>("pa_stream_new");
    return make(context, name, format, map);
}

pw_context* pw_context_new(pw_loop* loop, pw_properties* properties, size_t userSize)
{
    ++pipeWireContexts;
    static const auto make = real<pw_context* (*)(pw_loop*, pw_properties*, size_t)>("pw_context_new");
    return make(loop, properties, userSize);
}

int pw_core_disconnect(pw_core* core)
{
    while (pipeWireTeardownHangs.load()) usleep(1000);
    static const auto disconnect = real<int (*)(pw_core*)>("pw_core_disconnect");
    return disconnect(core);
}

pw_core* pw_context_connect(pw_context* context, pw_properties* properties, size_t userSize)
{
    pauseIfAt("pw_context_connect");
    static const auto connect = real<pw_core* (*)(pw_context*, pw_properties*, size_t)>("pw_context_connect");
    return connect(context, properties, userSize);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags)
{
    if (serverGone()) return 0;
    using Receive = ssize_t (*)(int, struct msghdr*, int);
    static const Receive real = reinterpret_cast<Receive>(dlsym(RTLD_NEXT, "recvmsg"));
    return real(fd, message, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    if (serverGone()) {
        errno = EPIPE;
        return -1;
    }
    using Send = ssize_t (*)(int, const struct msghdr*, int);
    static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
    return real(fd, message, flags);
}

ssize_t send(int fd, const void* data, size_t length, int flags)
{
    if (serverGone()) {
        errno = EPIPE;
        return -1;
    }
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    return real(fd, data, length, flags);
}

int jack_activate(jack_client_t* client)
{
    pauseIfAt("jack_activate");
    static const auto activate = real<int (*)(jack_client_t*)>("jack_activate");
    return activate(client);
}

// The layer passes no server name, so no further arguments are forwarded.
jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...)
{
    pauseIfAt("jack_client_open");
    const std::lock_guard<std::mutex> lock(jackOpenLock);
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    return real(name, options, status);
}

int jack_client_close(jack_client_t* client)
{
    const std::lock_guard<std::mutex> lock(jackOpenLock);
    while (jackCloseHangs.load()) usleep(1000);
    using Close = int (*)(jack_client_t*);
    static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "jack_client_close"));
    return real(client);
}

} // extern "C"

namespace {

constexpr unsigned kMode = 0x01000150;

// Marks the thread that calls it, the streamer, as the one to watch.
fsound_bool markStreamer(FSOUND_STREAM*, void* buffer, int length, void*)
{
    watched.store(pthread_self(), std::memory_order_relaxed);
    watching.store(true, std::memory_order_relaxed);
    std::memset(buffer, 0, static_cast<size_t>(length));
    return 1;
}

TEST(Interposed, ConverterAllocatesNothingAfterItsWarmUp)
{
    auto converter = soundlib::RateConverter::create(44100, 48000);
    ASSERT_NE(converter, nullptr);
    std::vector<uint32_t> in(551, 0x01000100), out(converter->maxOutputFrames(551));
    watched.store(pthread_self());
    watching.store(true);
    counting.store(true);
    void* volatile probe = std::malloc(16);
    std::free(probe);
    ASSERT_EQ(allocations.exchange(0), 1) << "the counter sees this thread's allocations";
    uint32_t made = 0;
    for (int i = 0; i < 1000; ++i) converter->process(in.data(), 551, out.data(), &made);
    counting.store(false);
    watching.store(false);
    EXPECT_EQ(allocations.exchange(0), 0);
}

// The streamer's steady work, converting to a JACK server at 48 kHz, and on
// the null output's clock.
TEST(Interposed, StreamerAllocatesNothingWhilePlaying)
{
    PrivateServer jack(PrivateServer::kJack, 48000);
    ASSERT_TRUE(jack.running());
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& kv : jack.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));
    for (int output : {7, 0}) {
        SCOPED_TRACE(output);
        soundlib_Shutdown();
        watching.store(false);
        ASSERT_TRUE(FSOUND_SetOutput(output));
        ASSERT_TRUE(FSOUND_Init(44100, 32, 0)) << FSOUND_GetError();
        FSOUND_STREAM* stream = FSOUND_Stream_Create(&markStreamer, 65536, kMode, 44100, nullptr);
        ASSERT_EQ(FSOUND_Stream_Play(0, stream), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        SoundlibStatus status;
        soundlib_GetStatus(&status);
        ASSERT_FALSE(status.clockFallback);
        if (output == 7) {
            ASSERT_EQ(status.deviceRate, 48000);
        }
        counting.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        counting.store(false);
        EXPECT_EQ(allocations.exchange(0), 0);
    }
    soundlib_Shutdown();
}

TEST(Interposed, ThreadsThatCannotStartBecomeErrorCodes)
{
    // The null output starts its streamer and clock threads at play.
    soundlib_Shutdown();
    ASSERT_TRUE(FSOUND_SetOutput(0));
    ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    FSOUND_STREAM* stream = FSOUND_Stream_Create(&markStreamer, 65536, kMode, 44100, nullptr);
    ASSERT_NE(stream, nullptr);
    threadsFail.store(true);
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), -1);
    EXPECT_EQ(FSOUND_GetError(), 5);
    threadsFail.store(false);
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0) << "a play that failed leaves the stream to play later";
    soundlib_Shutdown();

    // JACK's client needs threads of its own at init.
    ASSERT_TRUE(FSOUND_SetOutput(7));
    ASSERT_GT(FSOUND_GetNumDrivers(), 0) << "needs the test services' JACK server";
    threadsFail.store(true);
    EXPECT_FALSE(FSOUND_Init(44100, 32, 0));
    EXPECT_EQ(FSOUND_GetError(), 3);
    threadsFail.store(false);
    soundlib_Shutdown();

    // And the layer works again once threads can be made.
    ASSERT_TRUE(FSOUND_SetOutput(0));
    ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    stream = FSOUND_Stream_Create(&markStreamer, 65536, kMode, 44100, nullptr);
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0);
    soundlib_Shutdown();
}

// A stream whose play cannot start one of its threads, with its callback
// held inside its first call so that a streamer that did start cannot stop:
// play fails with error 5 or plays, and in neither case does a shutdown free
// the stream under the callback that still runs.
std::atomic<bool> streamFreedUnderCallback{false};

fsound_bool heldCallback(FSOUND_STREAM* stream, void* buffer, int length, void*)
{
    if (holdCallback.load()) {
        callbackHeld = true;
        while (holdCallback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (wasFreed(stream)) streamFreedUnderCallback = true;
        callbackHeld = false;
    }
    std::memset(buffer, 0, static_cast<size_t>(length));
    return 1;
}

TEST(Interposed, APlayThatCannotStartAThreadNeverFreesTheStreamUnderItsCallback)
{
    // Play starts the reconnect thread, the streamer and the null output's
    // thread, and may open the null output again: four threads at most.
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE("thread " + std::to_string(n) + " cannot start");
        soundlib_Shutdown();
        ASSERT_TRUE(FSOUND_SetOutput(0));
        ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
        FSOUND_STREAM* stream = FSOUND_Stream_Create(&heldCallback, 65536, kMode, 44100, nullptr);
        ASSERT_NE(stream, nullptr);
        holdCallback = true;
        threadsSinceArmed = 0;
        failThreadAt = n;
        const int channel = FSOUND_Stream_Play(0, stream);
        const int error = FSOUND_GetError();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        failThreadAt = 0;
        if (channel == -1) {
            EXPECT_EQ(error, 5);
        }

        freesRecorded = 0;
        recordingFrees = true;
        soundlib_Shutdown();
        holdCallback = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        recordingFrees = false;
        EXPECT_FALSE(callbackHeld) << "the callback returned once let go";
        EXPECT_FALSE(streamFreedUnderCallback) << "the stream was freed while its callback ran";
    }
    // And a stream plays afterwards.
    soundlib_Shutdown();
    ASSERT_TRUE(FSOUND_SetOutput(0));
    ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    EXPECT_EQ(FSOUND_Stream_Play(0, FSOUND_Stream_Create(&heldCallback, 65536, kMode, 44100, nullptr)), 0);
    soundlib_Shutdown();
}

// Every allocation FSOUND_Stream_Create makes, failing in turn: each failure
// gives null and error 12 and leaves no block behind.
TEST(Interposed, AStreamThatCannotBeMadeLeavesNothingBehind)
{
    soundlib_Shutdown();
    ASSERT_TRUE(FSOUND_SetOutput(0));
    ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    watched.store(pthread_self());
    watching.store(true);
    FSOUND_STREAM* stream = nullptr;
    int failures = 0;
    for (int n = 1; !stream && n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        for (auto& slot : tracked) slot.store(nullptr);
        allocationsSinceArmed = 0;
        failAllocationAt = n;
        tracking = true;
        stream = FSOUND_Stream_Create(&heldCallback, 65536, kMode, 44100, nullptr);
        tracking = false;
        failAllocationAt = 0;
        if (stream) break;
        ++failures;
        EXPECT_EQ(FSOUND_GetError(), 12);
        EXPECT_EQ(stillTracked(), 0) << "blocks left behind";
    }
    watching.store(false);
    EXPECT_NE(stream, nullptr) << "once every allocation succeeds";
    EXPECT_GE(failures, 2) << "the stream and its streamer are allocated";
    soundlib_Shutdown();
}

} // namespace

// Listing JACK's clients closes a client. With that close held, and the
// lock libjack's opens take held with it, nothing waits on it: JACK answers
// as absent until the close returns, and then plays again; a shutdown whose
// close is held goes on within its bound.
TEST(Interposed, AJackCloseThatNeverReturnsHoldsNothingUp)
{
    soundlib_Shutdown();
    FSOUND_SetOutput(7);
    jackCloseHangs.store(true);
    auto whileHeld = std::async(std::launch::async, [] {
        if (FSOUND_GetNumDrivers() == 0) return ::testing::AssertionFailure() << "no JACK client listed";
        if (FSOUND_Init(44100, 32, 0)) return ::testing::AssertionFailure() << "opened while a close holds libjack";
        if (FSOUND_GetError() != 3) return ::testing::AssertionFailure() << "error " << FSOUND_GetError();
        return ::testing::AssertionSuccess();
    });
    const bool answered = whileHeld.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    jackCloseHangs.store(false);  // the held close ends now, and so does a step stuck behind it
    ASSERT_TRUE(answered) << "a step waited for a close that never returns";
    EXPECT_TRUE(whileHeld.get());

    bool back = false;
    for (int tries = 0; tries < 100 && !back; ++tries) {
        back = FSOUND_Init(44100, 32, 0) != 0;
        if (!back) usleep(50 * 1000);
    }
    ASSERT_TRUE(back) << "JACK back once the close returned, error " << FSOUND_GetError();
    FSOUND_STREAM* stream = FSOUND_Stream_Create(&markStreamer, 65536, kMode, 44100, nullptr);
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0);
    jackCloseHangs.store(true);
    auto shutdown = std::async(std::launch::async, [] { soundlib_Shutdown(); });
    const bool shutDown = shutdown.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    jackCloseHangs.store(false);
    EXPECT_TRUE(shutDown) << "shutdown waited for a close that never returns";
}

// The PulseAudio server going away at each call of the handshake in turn,
// as when it restarts while the layer connects: the open fails or succeeds,
// and returns either way. Each open runs in a child of its own, since one
// that hangs there spins for good.
TEST(Interposed, APulseAudioServerLostMidHandshakeEndsTheOpen)
{
    bool opened = false;
    for (int n = 1; !opened && n < 200; ++n) {
        SCOPED_TRACE("the server gone at call " + std::to_string(n));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            soundlib_Shutdown();
            FSOUND_SetOutput(2);
            serverGoneAtCall = n;
            const bool ok = FSOUND_Init(44100, 32, 0);
            _exit(ok && serverCalls.load() < n ? 0 : 1);
        }
        std::string stacks;
        const int status = waitFor(pid, 10000, &stacks);
        ASSERT_NE(status, -1) << "the open hung; its threads were at\n" << stacks;
        ASSERT_TRUE(WIFEXITED(status));
        opened = WEXITSTATUS(status) == 0;
    }
    EXPECT_TRUE(opened) << "an open whose server stays opens";
}

namespace {

// Polled every 10 ms for at most timeoutMs.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    for (int waited = 0; !condition(); waited += 10) {
        if (waited >= timeoutMs) return false;
        usleep(10 * 1000);
    }
    return true;
}

bool onClock()
{
    SoundlibStatus status;
    soundlib_GetStatus(&status);
    return status.playing && status.clockFallback;
}

// Output `output` at 44.1 kHz, playing into a device.
::testing::AssertionResult playOn(int output)
{
    if (!FSOUND_SetOutput(output) || !FSOUND_Init(44100, 32, 0))
        return ::testing::AssertionFailure() << "init failed, error " << FSOUND_GetError();
    if (FSOUND_Stream_Play(0, FSOUND_Stream_Create(&markStreamer, 65536, kMode, 44100, nullptr)) != 0)
        return ::testing::AssertionFailure() << "play failed, error " << FSOUND_GetError();
    if (!eventually([] { return !onClock(); })) return ::testing::AssertionFailure() << "never played to a device";
    return ::testing::AssertionSuccess();
}

// The layer's threads now that were not among `before`.
std::vector<std::string> threadsSince(std::vector<std::string> before)
{
    std::vector<std::string> now;
    for (const std::string& thread : layerThreads()) {
        auto known = std::find(before.begin(), before.end(), thread);
        if (known == before.end())
            now.push_back(thread);
        else
            before.erase(known);
    }
    return now;
}

// soundlib_Shutdown on another thread; false when it has not returned after
// 30 s, far past every bound of the layer. Then `release` lets go of what
// held it, if anything did, before the thread is waited for.
bool shutDownInTime(const std::function<void()>& release)
{
    auto shutdown = std::async(std::launch::async, [] { soundlib_Shutdown(); });
    const bool inTime = shutdown.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release();
    return inTime;
}

} // namespace

// A close whose helper thread has not even started when its bound passes
// holds libjack all the same once it runs: no client is opened until that
// close returns.
TEST(Interposed, AJackCloseWhoseHelperStartsLateHoldsOpensBackToo)
{
    soundlib_Shutdown();
    ASSERT_TRUE(playOn(7));
    jackCloseHangs.store(true);
    // The close's helper is the only thread a shutdown starts.
    const bool shutDown = std::async(std::launch::async, [] {
                              nextThreadLateMs.store(1500);
                              soundlib_Shutdown();
                          }).wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    usleep(1000 * 1000);  // the helper has started, and hangs in the close
    auto whileHeld = std::async(std::launch::async, [] {
        FSOUND_SetOutput(7);
        return FSOUND_Init(44100, 32, 0) == 0 && FSOUND_GetError() == 3;
    });
    const bool answered = whileHeld.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    jackCloseHangs.store(false);
    EXPECT_TRUE(shutDown) << "shutdown waited for the close";
    ASSERT_TRUE(answered) << "an open waited behind the close";
    EXPECT_TRUE(whileHeld.get()) << "JACK answers as absent while the close is held";
    EXPECT_TRUE(eventually([] {
        soundlib_Shutdown();
        return FSOUND_SetOutput(7) && FSOUND_Init(44100, 32, 0);
    })) << "JACK back once the close returned";
    soundlib_Shutdown();
}

// libpulse's teardown looping for ever in a close holds no shutdown: the
// device is left behind within the close's bound.
TEST(Interposed, APulseAudioTeardownThatHangsHoldsNoShutdown)
{
    const ScopedEnv noPipeWire("PIPEWIRE_REMOTE", "/nonexistent/fmscope/pipewire-0");
    soundlib_Shutdown();
    ASSERT_TRUE(playOn(2));
    pulseTeardownHangs.store(true);
    EXPECT_TRUE(shutDownInTime([] { pulseTeardownHangs.store(false); })) << "shutdown waited for libpulse's teardown";
}

// A server that comes back while its library's teardown hangs: the probe of
// the attempt that finds it tears its connection down on a helper, so the
// reconnect thread goes on. A shutdown meanwhile returns within its bound
// and abandons nothing of the stream (none of the threads it played with is
// left; the helper, and what the library started from the probe, may be),
// and no playback is left playing on the server once the teardown returns.
TEST(Interposed, AProbeWhoseTeardownHangsHoldsNoShutdownAndLeavesNothingPlaying)
{
    struct Case {
        const char* what;
        PrivateServer::Kind kind;
        int output;
        std::atomic<bool>* hangs;
        const char* ours;  // a shell test that holds while the server has any of the program's streams
    };
    const Case cases[] = {
        {"PulseAudio", PrivateServer::kPulse, 2, &pulseTeardownHangs, "pactl list short sink-inputs | grep -q ."},
        {"PipeWire", PrivateServer::kPipeWire, 2, &pipeWireTeardownHangs, "pactl list short sink-inputs | grep -q ."},
        {"JACK", PrivateServer::kJack, 7, &jackCloseHangs, "jack_lsp | grep -q '^fmscope:'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        soundlib_Shutdown();
        PrivateServer server(c.kind);
        ASSERT_TRUE(server.running());
        std::vector<std::unique_ptr<ScopedEnv>> env;
        if (c.kind != PrivateServer::kPipeWire)
            env.emplace_back(new ScopedEnv("PIPEWIRE_REMOTE", "/nonexistent/fmscope/pipewire-0"));
        for (const auto& kv : server.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));
        ASSERT_TRUE(playOn(c.output));
        const std::map<pid_t, std::string> stream = layerThreadsById();

        server.kill();
        ASSERT_TRUE(eventually(&onClock));
        c.hangs->store(true);
        server.start();
        usleep(2500 * 1000);  // attempts find the server, and their probes' teardowns hang
        std::map<pid_t, std::string> after;
        const bool shutDown = shutDownInTime([&] {
            after = layerThreadsById();
            c.hangs->store(false);
        });
        EXPECT_TRUE(shutDown) << "shutdown waited for a probe's teardown";
        for (const auto& thread : stream)
            EXPECT_EQ(after.count(thread.first), 0u) << thread.second << " of the stream left running";
        EXPECT_TRUE(waitUntilSucceeds({"sh", "-c", std::string("! ") + c.ours}, server.env(), 10000))
            << "a playback is left playing on the server";
    }
}

// While PipeWire is away, its reconnect attempts make no libpipewire
// context: each would load and unload its modules, five times a second.
TEST(Interposed, NoPipeWireContextIsMadeWhilePipeWireIsAway)
{
    soundlib_Shutdown();
    PrivateServer server(PrivateServer::kPipeWire);
    ASSERT_TRUE(server.running());
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& kv : server.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));
    ASSERT_TRUE(playOn(2));
    SoundlibStatus status;
    soundlib_GetStatus(&status);
    ASSERT_STREQ(status.backend, "pipewire");
    server.kill();
    ASSERT_TRUE(eventually(&onClock));
    usleep(300 * 1000);  // the close of the lost device, and an attempt
    pipeWireContexts.store(0);
    usleep(1500 * 1000);
    EXPECT_EQ(pipeWireContexts.load(), 0) << "contexts made while PipeWire is away";
    soundlib_Shutdown();
}

// A server stopped (SIGSTOP) in the middle of a reconnect attempt: the
// attempt ends by its deadline, so a shutdown returns within its bound and
// abandons nothing of the stream. A call into a library that waits for its
// server without a bound is left on its helper, which ends once the server
// goes on.
TEST(Interposed, AServerStoppedMidAttemptHoldsNoShutdownAndAbandonsNothing)
{
    struct Case {
        const char* what;
        PrivateServer::Kind kind;
        int output;
        const char* stoppedAt;  // the call that finds the server stopped
        const char* backend;
    };
    const Case cases[] = {
        {"PulseAudio, asked for its sinks", PrivateServer::kPulse, 2, "pa_context_get_server_info", "pulseaudio"},
        {"PipeWire, connecting", PrivateServer::kPipeWire, 2, "pw_context_connect", "pipewire"},
        {"ALSA, PulseAudio's plugin making its stream", PrivateServer::kPulse, 1, "pa_stream_new", "alsa"},
        {"JACK, activating the client", PrivateServer::kJack, 7, "jack_activate", "jack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        soundlib_Shutdown();
        const std::vector<std::string> before = layerThreads();  // what tests before abandoned
        PrivateServer server(c.kind);
        ASSERT_TRUE(server.running());
        std::vector<std::unique_ptr<ScopedEnv>> env;
        env.emplace_back(new ScopedEnv("PIPEWIRE_REMOTE", "/nonexistent/fmscope/pipewire-0"));
        for (const auto& kv : server.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));
        ASSERT_TRUE(playOn(c.output));
        SoundlibStatus status;
        soundlib_GetStatus(&status);
        ASSERT_STREQ(status.backend, c.backend);

        server.kill();
        ASSERT_TRUE(eventually(&onClock));
        pausing.store(&server);
        pauseAt.store(c.stoppedAt);
        paused.store(false);
        server.launch();
        const bool stopped = eventually([] { return paused.load(); });
        pauseAt.store(nullptr);
        std::vector<std::string> left;
        const bool shutDown = stopped && shutDownInTime([&] {
            left = threadsSince(before);
            server.resume();
        });
        if (!stopped) server.resume();
        ASSERT_TRUE(stopped) << "no attempt made the call";
        ASSERT_TRUE(shutDown) << "shutdown waited for the stopped server";
        for (const std::string& thread : left)
            EXPECT_TRUE(thread == "fmscope-alsa" || thread == "fmscope-jack") << thread << " left running";
        EXPECT_TRUE(eventually([&] { return threadsSince(before).empty(); }))
            << "a helper ran on once the server went on";
    }
}

