// The streamer and the reconnect thread without a server: fake pulled and
// pushed devices (fake_devices.h) taken through the hand-over, a device that
// fails, one that stalls, one that will not close, a callback that will not
// return, a process exit at every step, and a library's thread writing to a
// server that has gone.
#include "fake_devices.h"
#include "gate.h"

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// The ramp a fake device took, judged as a recording is: a frame lost,
// repeated or damaged fails; silence inside the ramp, and each underrun the
// layer counted since `since` where `counters` are given, are timing faults
// that pass only beside a witnessed stop of the machine longer than the
// device's slack.
void expectWholeRamp(const fake::DeviceScript& device, double since, const soundlib::StreamCounters* counters,
                     double slackMs)
{
    std::vector<gate::Item> items;
    if (counters) items = gate::streamEvents(counters->events, since, gate::monotonicSeconds());
    if (device.breaks > 0)
        items.push_back({std::to_string(device.breaks.load()) + " frames lost, repeated or damaged", since,
                         gate::monotonicSeconds(), false});
    const size_t timed = device.gapsTimed.load(std::memory_order_acquire);
    for (size_t i = 0; i < timed; ++i) {
        const double end = device.gapEnds[i].load(std::memory_order_relaxed);
        items.push_back({"silence inside the ramp", end - 0.05, end, true});
    }
    if (device.gaps > 0 && timed == fake::DeviceScript::kGapTimes)
        items.push_back({"more gaps than were timed", since, gate::monotonicSeconds(), true});
    const std::string failed = gate::judge(items, slackMs, gate::kSanitizedBuild);
    EXPECT_TRUE(failed.empty()) << failed;
}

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
// zero, so that silence stands out), and can be held inside a call: while
// `hold` is set, or until the condition `holdUntil` points to is true.
struct Ramp {
    std::atomic<uint32_t> next{1};
    std::atomic<bool> hold{false};
    std::atomic<const std::function<bool()>*> holdUntil{nullptr};
    std::atomic<bool> held{false};
    std::atomic<uint64_t> calls{0};

    static fsound_bool callback(FSOUND_STREAM*, void* buffer, int length, void* user)
    {
        Ramp* self = static_cast<Ramp*>(user);
        const std::function<bool()>* until = self->holdUntil.load();
        while (self->hold.load() || (until && !(*until)())) {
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

// A stream of `ramp` through `callback` on the fake server, opened and
// played as the library does; null when it does not play.
std::unique_ptr<Stream> playOnFakes(FSOUND_STREAMCALLBACK callback, Ramp& ramp)
{
    std::unique_ptr<Stream> stream = Stream::create(callback, &ramp, kRate, kBlock);
    if (!stream) return nullptr;
    OpenedDevice opened;
    int error = 0;
    if (!openForStream(fake::kBackend, fake::kDriver, false, kRate, Deadline::in(kAnswerMs), &opened, &error))
        return nullptr;
    std::shared_ptr<StreamCounters> counters = stream->streamer().sharedCounters();
    std::unique_ptr<Playback> first =
        makePlayback(opened, fake::kBackend.buffering, kRate, kBlock, counters);
    const int result = stream->play(
        std::move(first),
        [counters](Deadline deadline) {
            return reopenPlayback(fake::kBackend, fake::kDriver, kRate, kBlock, counters, deadline);
        },
        Deadline::in(kAnswerMs));
    return result == FSOUND_NO_ERROR ? std::move(stream) : nullptr;
}

class StreamOnFakes : public testing::Test {
protected:
    void SetUp() override { server_.reset(); }
    // Never freed under its threads, whatever a failed check left running.
    void TearDown() override
    {
        if (stream_ && !stream_->stop()) abandon(std::move(stream_));
    }

    void play()
    {
        stream_ = playOnFakes(&Ramp::callback, ramp_);
        ASSERT_NE(stream_, nullptr);
    }
    uint64_t adopted() const { return stream_->streamer().counters().devicesAdopted.load(); }
    // The slack of the device in use, or of the last one.
    double slackMs() const { return 1000.0 * slackFrames(stream_->streamer().playing().marginFrames, kRate) / kRate; }
    // The device the server opened index-th, once it has taken this many ramp frames.
    bool playing(size_t index, uint64_t frames = 1)
    {
        return eventually([&] { return server_.devices() > index && server_.device(index)->frames >= frames; });
    }

    fake::Server& server_ = fake::server();
    Ramp ramp_;
    std::unique_ptr<Stream> stream_;
};

// Each way a device is lost, on each kind of device: the streamer lets it go,
// the reconnect thread closes and frees it and opens another at once, and
// the stream plays into the new device bit for bit.
TEST_F(StreamOnFakes, ALostDeviceIsClosedAndTheStreamComesBackOnANewOne)
{
    enum Loss { kFails, kStalls };
    struct Case {
        const char* what;
        bool pushed;
        Loss loss;
    };
    const Case cases[] = {
        {"pulled device fails", false, kFails},
        {"pulled device stalls", false, kStalls},
        {"pushed device fails", true, kFails},
        {"pushed device stalls", true, kStalls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        server_.pushed = c.pushed;
        play();
        const double since = gate::monotonicSeconds();
        std::shared_ptr<fake::DeviceScript> first = server_.device(0);
        ASSERT_TRUE(playing(0, kRate / 4));

        (c.loss == kFails ? first->fail : first->stall) = true;
        ASSERT_TRUE(eventually([&] { return first->freed.load(); })) << "the lost device closed and freed";
        EXPECT_TRUE(first->closed);
        ASSERT_TRUE(playing(1, kRate / 4));
        EXPECT_EQ(adopted(), 2u);

        std::shared_ptr<fake::DeviceScript> second = server_.device(1);
        EXPECT_TRUE(stream_->stop());
        EXPECT_TRUE(second->closed && second->freed);
        for (const auto& device : {first, second})
            expectWholeRamp(*device, since, nullptr, slackMs());
    }
}

// A device that fills its whole buffer the moment the ring is primed takes
// more than the primed blocks in one go: that fill is silence, and the ramp
// then plays whole, the streamer never late.
TEST_F(StreamOnFakes, ADeviceThatFillsItsBufferAtOnceFindsTheStreamWhole)
{
    server_.period = 330;
    server_.bufferPeriods = 4;
    const double since = gate::monotonicSeconds();
    play();
    ASSERT_TRUE(playing(0, kRate / 2));
    EXPECT_TRUE(stream_->stop());
    expectWholeRamp(*server_.device(0), since, &stream_->streamer().counters(), slackMs());
}

// Silence the ring puts in the stream is the layer's lateness only when the
// device kept its pace. A device held up for longer than its buffer lasts
// (its server, or its own thread) comes back refilling that buffer at once,
// faster than the ring is made for: what the ring lacks then (here the
// streamer is held until it does) is the device's own underflow, once. The
// streamer held up while the device takes at its pace is the layer's.
TEST_F(StreamOnFakes, SilenceIsTheLayersLatenessOnlyWhileTheDeviceKeepsItsPace)
{
    server_.period = 441;
    server_.bufferPeriods = 6;
    play();
    ASSERT_TRUE(playing(0, kRate / 2));
    std::shared_ptr<fake::DeviceScript> device = server_.device(0);
    const StreamCounters& counters = stream_->streamer().counters();
    const auto playsOn = [&] {
        const uint64_t now = device->frames;
        return eventually([&] { return device->frames >= now + kRate / 2; });
    };

    // A stop of the machine meanwhile may add an underrun of either kind:
    // the gate passes those beside a witnessed stop, as in a recording.
    const double slack = slackMs();
    const auto expectOnlyWitnessed = [&](double since, uint64_t underflowsExpected) {
        std::vector<gate::Item> items = gate::streamEvents(counters.events, since, gate::monotonicSeconds());
        const uint64_t underflows = counters.deviceUnderflows.load();
        if (underflows > underflowsExpected)
            items.push_back({std::to_string(underflows - underflowsExpected) + " underflows more than the refill's",
                             since, gate::monotonicSeconds(), true});
        const std::string failed = gate::judge(items, slack, gate::kSanitizedBuild);
        EXPECT_TRUE(failed.empty()) << failed;
    };

    const double stalled = gate::monotonicSeconds();
    device->stall = true;
    sleepMs(150);
    const std::function<bool()> ranShort = [&] { return counters.deviceUnderflows + counters.underruns > 0; };
    ramp_.holdUntil = &ranShort;
    device->stall = false;
    const bool played = playsOn();
    ramp_.holdUntil = nullptr;
    ASSERT_TRUE(played);
    EXPECT_GE(counters.deviceUnderflows.load(), 1u) << "the refill ran short of the ring";
    expectOnlyWitnessed(stalled, 1);  // the device's hold-up is not the layer's
    EXPECT_GT(device->gaps.load(), 0u);

    const uint64_t underrunsBefore = counters.underruns.load();
    const uint64_t underflowsBefore = counters.deviceUnderflows.load();
    const double held = gate::monotonicSeconds();
    ramp_.hold = true;
    sleepMs(150);
    ramp_.hold = false;
    ASSERT_TRUE(playsOn());
    EXPECT_GT(counters.underruns.load(), underrunsBefore) << "the streamer's hold-up not counted";
    // The streamer's hold-up is not the device's: any underflow of the
    // device's meanwhile is one the machine made.
    std::vector<gate::Item> items;
    if (counters.deviceUnderflows.load() > underflowsBefore)
        items.push_back({"the streamer's hold-up counted as the device's underflow", held, gate::monotonicSeconds(),
                         true});
    const std::string failed = gate::judge(items, slack, gate::kSanitizedBuild);
    EXPECT_TRUE(failed.empty()) << failed;
    EXPECT_EQ(device->breaks, 0u) << "frames lost, repeated or damaged";
}

// While nothing can be opened the stream plays on the clock. A server that
// does not answer is looked for five times a second, so the stream is back
// soon after it does; one that answers but whose device will not open is
// asked at once and then once a second.
TEST_F(StreamOnFakes, AnAbsentServerIsLookedForOftenARefusingOneAskedOnceASecond)
{
    struct Case {
        const char* what;
        bool serverDown;
        int least, most;  // attempts in the 1.5 s after the loss
    };
    const Case cases[] = {
        {"server down", true, 4, 9},
        {"device will not open", false, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        play();
        ASSERT_TRUE(playing(0));
        if (c.serverDown)
            server_.up = false;
        else
            server_.refuseOpen = true;
        const int before = server_.attempts;
        const uint64_t calls = ramp_.calls;
        server_.device(0)->fail = true;
        sleepMs(1500);
        EXPECT_GE(server_.attempts - before, c.least);
        EXPECT_LE(server_.attempts - before, c.most);
        EXPECT_GT(ramp_.calls, calls + 80) << "the callback ran on the clock meanwhile";
        server_.up = true;
        server_.refuseOpen = false;
        ASSERT_TRUE(playing(1));
        EXPECT_TRUE(stream_->stop());
    }
}

// A device that will not close stays alive with its playback (its thread may
// still call them), and the stream plays on without it, and stops without
// waiting for it.
TEST_F(StreamOnFakes, ADeviceThatWillNotCloseIsLeftAliveAndTheStreamPlaysOn)
{
    server_.next->hangInClose = true;
    play();
    ASSERT_TRUE(playing(0));
    std::shared_ptr<fake::DeviceScript> first = server_.device(0);
    server_.next->hangInClose = true;
    first->fail = true;

    ASSERT_TRUE(playing(1, kRate / 4));
    EXPECT_FALSE(first->closed);
    EXPECT_FALSE(first->freed);
    std::shared_ptr<fake::DeviceScript> second = server_.device(1);
    EXPECT_EQ(second->breaks, 0u);

    EXPECT_TRUE(stream_->stop());
    EXPECT_FALSE(second->closed);
    EXPECT_FALSE(second->freed);
}

// A device whose server went away between open and play is handed over as
// lost: the stream starts on the clock and comes back by itself.
TEST_F(StreamOnFakes, ADeviceThatWillNotStartIsReplacedLikeALostOne)
{
    server_.next->refuseStart = true;
    play();
    ASSERT_TRUE(playing(1));
    EXPECT_TRUE(server_.device(0)->freed);
    EXPECT_EQ(adopted(), 1u);
    EXPECT_TRUE(stream_->stop());
}

// A callback that does not return bounds both the exit hook's wait and the
// stop: neither hangs, and the stream is kept until its streamer has ended.
TEST_F(StreamOnFakes, AStuckCallbackBoundsTheExitWaitAndTheStop)
{
    play();
    ramp_.hold = true;
    ASSERT_TRUE(eventually([&] { return ramp_.held.load(); }));

    EXPECT_FALSE(stream_->blockCallbacks(Deadline::in(200))) << "a callback still runs";
    EXPECT_FALSE(stream_->stop()) << "the streamer is still in the callback";
    ramp_.hold = false;
    // Counted as the callback returns, after it lets go of `held`.
    ASSERT_TRUE(stream_->blockCallbacks(Deadline::in(1000))) << "the held callback returns";
    const uint64_t calls = ramp_.calls;
    sleepMs(100);
    EXPECT_EQ(ramp_.calls, calls) << "a callback started after they were blocked";
    EXPECT_TRUE(stream_->stop()) << "once the callback has returned";
}

// The stream's block is decided once, on the device init opened (here one
// that leaves a long block within the budget); a device opened later with
// other figures keeps it: its ring's latency holds the stream's whole block
// above the minimum fill.
TEST_F(StreamOnFakes, ADeviceOpenedLaterMakesRoomForTheStreamsBlock)
{
    const uint32_t block = planBlock(kCycleBuffering, kRate, 16384, {kRate, 256, 256, false});
    ASSERT_GT(block, requestBlockFrames(kCycleBuffering, kRate));
    server_.period = 600;
    OpenedDevice opened;
    int error = 0;
    ASSERT_TRUE(openForStream(fake::kBackend, fake::kDriver, false, kRate, Deadline::in(kAnswerMs), &opened, &error));
    std::unique_ptr<Playback> later =
        makePlayback(opened, kCycleBuffering, kRate, block, std::make_shared<StreamCounters>());
    EXPECT_GE(later->latencyFrames, block + ringMinFillFrames(kCycleBuffering, kRate, 600))
        << "the ring's latency makes no room for the stream's block above its minimum fill";
    EXPECT_TRUE(closeOrAbandon(std::move(later)));
}

// Blocked callbacks (the process exiting) render nothing, and the clock,
// which lets the stream's time pass while no device plays, counts none of
// it as delivered.
TEST_F(StreamOnFakes, BlockedCallbacksDeliverNothingOnTheClock)
{
    play();
    ASSERT_TRUE(playing(0));
    server_.up = false;
    server_.device(0)->fail = true;
    ASSERT_TRUE(eventually([&] { return !stream_->streamer().playing().toDevice; }));
    ASSERT_TRUE(stream_->blockCallbacks(Deadline::in(1000)));
    const StreamCounters& counters = stream_->streamer().counters();
    const uint64_t delivered = counters.delivered, calls = ramp_.calls;
    sleepMs(200);
    EXPECT_EQ(ramp_.calls, calls);
    EXPECT_EQ(counters.delivered.load(), delivered) << "frames counted as delivered that were never rendered";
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
    Stream::installExitHook();
    fake::Server& server = fake::server();
    server.pushed = step == Step::kPlayingPushed;
    static Ramp ramp;
    std::unique_ptr<Stream> stream = playOnFakes(&exitCallback, ramp);
    if (!stream) _exit(3);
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

TEST_F(StreamOnFakes, ExitAtEveryStepStopsCallbacksFirstAndNeverHangs)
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

// A thread a library starts from one of the layer's (libjack's, as a JACK
// server is killed) that writes to the server's socket gets EPIPE; the
// program goes on.
TEST(LayerThreads, AWriteToAServerThatIsGoneFailsInsteadOfEndingTheProgram)
{
    std::signal(SIGPIPE, SIG_DFL);  // as in the program, whatever started the test
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    close(sockets[1]);  // the server gone
    int error = 0;
    EXPECT_TRUE(finishBy("fmscope-test", Deadline::in(5000), [&] {
        std::thread library([&] {
            const char request = 0;
            if (write(sockets[0], &request, 1) < 0) error = errno;
        });
        library.join();
    }));
    close(sockets[0]);
    EXPECT_EQ(error, EPIPE);
}

} // namespace
