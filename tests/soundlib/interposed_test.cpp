// What only an interposed C library can show: the streamer allocates
// nothing once it plays (rate conversion included), and a thread that
// cannot be created becomes an error code, never an exception through C.
// malloc and pthread_create are replaced in this executable, so it is not
// built with the sanitizers, which replace them too.
#include "helpers.h"

#include "audio/fsound.h"
#include "platform/soundlib/rate_converter.h"
#include "platform/soundlib/soundlib_extras.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

std::atomic<bool> counting{false};
std::atomic<bool> threadsFail{false};
std::atomic<pthread_t> watched{};
std::atomic<bool> watching{false};
std::atomic<int> allocations{0};

void noteAllocation()
{
    if (counting.load(std::memory_order_relaxed) && watching.load(std::memory_order_relaxed) &&
        pthread_equal(pthread_self(), watched.load(std::memory_order_relaxed)))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size)
{
    noteAllocation();
    return __libc_realloc(old, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (threadsFail.load()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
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
    for (int i = 0; i < 1000; ++i) converter->process(in.data(), 551, out.data());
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

} // namespace
