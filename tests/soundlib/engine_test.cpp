// The streamer and the reconnect thread without a server: fake pulled and
// pushed devices (fake_devices.h) taken through the hand-over, a device that
// fails, one that stalls, one that will not close, a callback that will not
// return, and a process exit at every step.
#include "fake_devices.h"

#include "platform/soundlib/exit_hook.h"
#include "platform/soundlib/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace soundlib;

constexpr int kRate = 44100;
constexpr uint32_t kBlock = 551;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True once `condition` holds, polled for at most timeoutMs.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        sleepMs(5);
    }
    return true;
}

// A callback that writes a counting ramp, one 32-bit count per frame (never
// zero, so that silence stands out), and can be held inside a call.
struct Ramp {
    std::atomic<uint32_t> next{1};
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::atomic<uint64_t> calls{0};

    static fsound_bool callback(FSOUND_STREAM*, void* buffer, int length, void* user)
    {
        Ramp* self = static_cast<Ramp*>(user);
        while (self->hold.load()) {
            self->held = true;
            sleepMs(1);
        }
        self->held = false;
        uint32_t* frames = static_cast<uint32_t*>(buffer);
        uint32_t n = self->next.load(std::memory_order_relaxed);
        for (int i = 0; i < length / 4; ++i) frames[i] = n++;
        self->next.store(n, std::memory_order_relaxed);
        self->calls.fetch_add(1);
        return 1;
    }
};

// A stream on the fake server, opened and played as the library does.
std::unique_ptr<Stream> playOnFakes(Ramp& ramp)
{
    std::unique_ptr<Stream> stream = Stream::create(&Ramp::callback, &ramp, kRate, kBlock);
    if (!stream) return nullptr;
    OpenedDevice opened;
    int error = 0;
    if (!openForStream(fake::kBackend, fake::kDriver, false, kRate, &opened, &error)) return nullptr;
    std::shared_ptr<StreamCounters> counters = stream->streamer().sharedCounters();
    std::unique_ptr<Playback> first =
        makePlayback(std::move(opened), fake::kBackend.buffering, kRate, kBlock, counters);
    const int result = stream->play(std::move(first), [counters] {
        return reopenPlayback(fake::kBackend, fake::kDriver, kRate, kBlock, counters);
    });
    return result == FSOUND_NO_ERROR ? std::move(stream) : nullptr;
}

uint64_t adopted(const Stream& stream) { return stream.streamer().counters().devicesAdopted.load(); }

class Engine : public testing::Test {
protected:
    void SetUp() override { fake::server().reset(); }
};

// Each way a device is lost, on each kind of device: the streamer lets it go
// and plays on the clock, the reconnect thread closes and frees it, tries
// again at once and then once a second while the server is down, and the
// stream plays into the new device bit for bit.
TEST_F(Engine, ALostDeviceIsClosedAndTheStreamComesBackOnANewOne)
{
    enum Loss { kFails, kStalls };
    struct Case {
        const char* what;
        bool pushed;
        Loss loss;
        int downMs;  // the server is down this long after the loss
    };
    const Case cases[] = {
        {"pulled device fails", false, kFails, 0},
        {"pulled device stalls", false, kStalls, 0},
        {"pushed device fails", true, kFails, 0},
        {"pushed device stalls", true, kStalls, 0},
        {"pulled device fails, server down 1.5 s", false, kFails, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Server& server = fake::server();
        server.reset();
        server.pushed = c.pushed;
        Ramp ramp;
        std::unique_ptr<Stream> stream = playOnFakes(ramp);
        ASSERT_NE(stream, nullptr);
        std::shared_ptr<fake::DeviceScript> first = server.device(0);
        ASSERT_TRUE(eventually([&] { return first->frames > uint64_t{kRate} / 4; }));

        if (c.downMs > 0) server.up = false;
        (c.loss == kFails ? first->fail : first->stall) = true;
        ASSERT_TRUE(eventually([&] { return first->freed.load(); })) << "the lost device closed and freed";
        EXPECT_TRUE(first->closed);
        const uint64_t callsWhileLost = ramp.calls;
        if (c.downMs > 0) {
            sleepMs(c.downMs);
            // At once, then a second later.
            EXPECT_EQ(server.attempts, 3) << "the open, then attempts while the server was down";
            EXPECT_GT(ramp.calls, callsWhileLost + 20) << "the callback ran on the clock meanwhile";
            server.up = true;
        }
        ASSERT_TRUE(eventually([&] { return server.devices() == 2 && server.device(1)->frames > uint64_t{kRate} / 4; }));
        EXPECT_EQ(adopted(*stream), 2u);

        std::shared_ptr<fake::DeviceScript> second = server.device(1);
        EXPECT_TRUE(stream->stop());
        EXPECT_TRUE(second->closed && second->freed);
        for (const auto& device : {first, second}) {
            EXPECT_EQ(device->breaks, 0u) << "frames lost, repeated or damaged";
            EXPECT_EQ(device->gaps, 0u) << "silence inside the ramp";
        }
    }
}

// A device that will not close stays alive with its playback (its thread may
// still call them), and the stream plays on without it, and stops without
// waiting for it.
TEST_F(Engine, ADeviceThatWillNotCloseIsLeftAliveAndTheStreamPlaysOn)
{
    fake::Server& server = fake::server();
    server.next->hangInClose = true;
    Ramp ramp;
    std::unique_ptr<Stream> stream = playOnFakes(ramp);
    ASSERT_NE(stream, nullptr);
    std::shared_ptr<fake::DeviceScript> first = server.device(0);
    ASSERT_TRUE(eventually([&] { return first->frames > 0; }));
    server.next->hangInClose = true;
    first->fail = true;

    ASSERT_TRUE(eventually([&] { return server.devices() == 2 && server.device(1)->frames > uint64_t{kRate} / 4; }));
    EXPECT_FALSE(first->closed);
    EXPECT_FALSE(first->freed);
    std::shared_ptr<fake::DeviceScript> second = server.device(1);
    EXPECT_EQ(second->breaks, 0u);

    EXPECT_TRUE(stream->stop());
    EXPECT_FALSE(second->closed);
    EXPECT_FALSE(second->freed);
}

// A device whose server went away between open and play is handed over as
// lost: the stream starts on the clock and comes back by itself.
TEST_F(Engine, ADeviceThatWillNotStartIsReplacedLikeALostOne)
{
    fake::Server& server = fake::server();
    server.next->refuseStart = true;
    Ramp ramp;
    std::unique_ptr<Stream> stream = playOnFakes(ramp);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(eventually([&] { return server.devices() == 2 && server.device(1)->frames > 0; }));
    EXPECT_TRUE(server.device(0)->freed);
    EXPECT_EQ(adopted(*stream), 1u);
    EXPECT_TRUE(stream->stop());
}

// A callback that does not return bounds both the exit hook's wait and the
// stop: neither hangs, and the stream is kept until its streamer has ended.
TEST_F(Engine, AStuckCallbackBoundsTheExitWaitAndTheStop)
{
    Ramp ramp;
    std::unique_ptr<Stream> stream = playOnFakes(ramp);
    ASSERT_NE(stream, nullptr);
    ramp.hold = true;
    ASSERT_TRUE(eventually([&] { return ramp.held.load(); }));

    EXPECT_FALSE(stream->blockCallbacks(200)) << "a callback still runs";
    EXPECT_FALSE(stream->stop()) << "the streamer is still in the callback";
    ramp.hold = false;
    ASSERT_TRUE(eventually([&] { return !ramp.held; }));
    const uint64_t calls = ramp.calls;
    sleepMs(100);
    EXPECT_EQ(ramp.calls, calls) << "a callback started after they were blocked";
    EXPECT_TRUE(stream->stop()) << "once the callback has returned";
}

// Process exit at each step of a stream's life: the program's own exit
// functions (registered first) run after the layer's hook, and no callback
// may come while they do (a video shutdown takes a while); the exit never
// hangs.
std::atomic<bool> tornDown{false};
void teardown()
{
    tornDown = true;
    sleepMs(100);
}

fsound_bool exitCallback(FSOUND_STREAM* stream, void* buffer, int length, void* user)
{
    if (tornDown) _exit(42);
    return Ramp::callback(stream, buffer, length, user);
}

enum class Step { kPlayingPulled, kPlayingPushed, kLostServerDown, kReopening, kCallbackStuck };

void exitAt(Step step)
{
    std::atexit(&teardown);
    installExitHook();
    fake::Server& server = fake::server();
    server.pushed = step == Step::kPlayingPushed;
    static Ramp ramp;
    std::unique_ptr<Stream> stream = Stream::create(&exitCallback, &ramp, kRate, kBlock);
    OpenedDevice opened;
    int error = 0;
    if (!stream || !openForStream(fake::kBackend, fake::kDriver, false, kRate, &opened, &error)) _exit(3);
    std::shared_ptr<StreamCounters> counters = stream->streamer().sharedCounters();
    if (stream->play(makePlayback(std::move(opened), fake::kBackend.buffering, kRate, kBlock, counters),
                     [counters] { return reopenPlayback(fake::kBackend, fake::kDriver, kRate, kBlock, counters); }) !=
        FSOUND_NO_ERROR)
        _exit(4);
    eventually([&] { return server.device(0)->frames > 0; });
    switch (step) {
    case Step::kPlayingPulled:
    case Step::kPlayingPushed: break;
    case Step::kLostServerDown:
        server.up = false;
        server.device(0)->fail = true;
        eventually([&] { return server.attempts >= 2; });
        break;
    case Step::kReopening:
        server.openDelayMs = 400;
        server.device(0)->fail = true;
        eventually([&] { return server.attempts >= 2; });
        break;
    case Step::kCallbackStuck:
        ramp.hold = true;
        eventually([&] { return ramp.held.load(); });
        break;
    }
    std::exit(0);
}

TEST_F(Engine, ExitAtEveryStepStopsCallbacksFirstAndNeverHangs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        Step step;
    };
    const Case cases[] = {
        {"playing into a pulled device", Step::kPlayingPulled},
        {"playing into a pushed device", Step::kPlayingPushed},
        {"device lost, server down, on the clock", Step::kLostServerDown},
        {"device lost, a slow open in progress", Step::kReopening},
        {"callback stuck", Step::kCallbackStuck},
    };
    for (const Case& c : cases) EXPECT_EXIT(exitAt(c.step), testing::ExitedWithCode(0), "") << c.what;
}

} // namespace
