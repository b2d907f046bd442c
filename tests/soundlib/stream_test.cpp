// The stream on real outputs: pacing, threads, bit-exact playback through
// PulseAudio and ALSA, JACK, quiet probing, process exit, a dying server.
#include "gate.h"
#include "helpers.h"

#include "audio/fsound.h"
#include "platform/soundlib/soundlib_extras.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kMode = 0x01000150;
constexpr int kRate = 44100;

// A sanitizer build need not keep real time (gate::kSanitizedBuild): there
// an underrun may happen; what it may cost is silence, never a lost,
// repeated or damaged frame.
constexpr bool kRealTimeBuild = !gate::kSanitizedBuild;

SoundlibStatus status()
{
    SoundlibStatus s;
    soundlib_GetStatus(&s);
    return s;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The frame clock of the JACK server the environment names, read through a
// client of its own that takes no part in the graph. The clock counts the
// cycles the server ran: time the dummy driver lost to a late wake-up (the
// machine stalled it) is not on it, so the server's own stalls do not count
// against the stream.
class JackServerClock {
public:
    JackServerClock() : client_(jack_client_open("fmscope_test_clock", JackNoStartServer, nullptr), &jack_client_close)
    {
    }
    bool open() const { return client_ != nullptr; }
    uint32_t frames() const { return jack_last_frame_time(client_.get()); }
    int rate() const { return static_cast<int>(jack_get_sample_rate(client_.get())); }

private:
    std::unique_ptr<jack_client_t, int (*)(jack_client_t*)> client_;
};

// Three seconds of a running stream, after it has settled for settleMs: the
// status at both ends and the frames played per frame of real time, or of
// the server's clock when one is given. Silence played for an underrun
// counts as played time: the device's pace is what is measured, whether or
// not the build keeps up with it.
struct PaceWindow {
    SoundlibStatus before;
    SoundlibStatus after;
    double pace;
};

PaceWindow measurePace(int settleMs, const JackServerClock* server = nullptr)
{
    sleepMs(settleMs);
    PaceWindow w;
    w.before = status();
    const auto t0 = Clock::now();
    const uint32_t serverFrames0 = server ? server->frames() : 0;
    sleepMs(3000);
    w.after = status();
    const double seconds =
        server ? static_cast<uint32_t>(server->frames() - serverFrames0) / static_cast<double>(server->rate())
               : std::chrono::duration<double>(Clock::now() - t0).count();
    const double delivered = static_cast<double>(w.after.framesDelivered - w.before.framesDelivered);
    const double silentAtDeviceRate = static_cast<double>(w.after.underrunFrames - w.before.underrunFrames);
    const double deviceRate = w.after.deviceRate > 0 ? w.after.deviceRate : kRate;
    w.pace = (delivered + silentAtDeviceRate * kRate / deviceRate) / (seconds * kRate);
    return w;
}

// The pace a device keeps, within `tolerance`, judged by the gate: a pace
// the device did not keep is a timing fault over the window (the server ran
// cycles without the stream, or the stream fell behind), and so is each
// underrun the layer counted in it; both pass only beside a witnessed stop
// of the machine. A sanitized build may fall behind the device, but never
// runs ahead of it.
// The underruns judged are all those since the stream began to play, its
// start included.
PaceWindow expectRealTimePace(int settleMs, double tolerance, const JackServerClock* server = nullptr)
{
    const double playing = gate::monotonicSeconds();
    sleepMs(settleMs);
    const double start = gate::monotonicSeconds();
    const PaceWindow w = measurePace(0, server);
    const double end = gate::monotonicSeconds();
    std::vector<gate::Item> items = gate::layerEvents(playing, end, 0);
    if (std::abs(w.pace - 1.0) > tolerance)
        items.push_back({"a pace of " + std::to_string(w.pace) + " for the device's 1", start, end, true});
    if (!kRealTimeBuild) {
        EXPECT_LE(w.pace, 1.0 + tolerance);
    }
    const std::string failed = gate::judge(items, w.after.slackMs, !kRealTimeBuild);
    EXPECT_TRUE(failed.empty()) << failed;
    return w;
}

// A callback that writes a counting ramp, one 32-bit count per frame (left =
// low half, right = high half), and checks how it is called.
struct Ramp {
    std::atomic<uint32_t> next{1};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCallerThread{false};
    std::atomic<bool> partialFrame{false};
    std::atomic<uint64_t> calls{0};
    pthread_t caller = pthread_self();

    static fsound_bool callback(FSOUND_STREAM*, void* buffer, int length, void* user)
    {
        Ramp* self = static_cast<Ramp*>(user);
        if (self->inside.fetch_add(1) != 0) self->overlapped = true;
        if (pthread_equal(pthread_self(), self->caller)) self->onCallerThread = true;
        if (length <= 0 || length % 4 != 0) self->partialFrame = true;
        uint32_t* frames = static_cast<uint32_t*>(buffer);
        uint32_t n = self->next.load(std::memory_order_relaxed);
        for (int i = 0; i < length / 4; ++i) frames[i] = n++;
        self->next.store(n, std::memory_order_relaxed);
        self->calls.fetch_add(1);
        self->inside.fetch_sub(1);
        return 1;
    }
};

class SoundlibStream : public testing::Test {
public:
    void SetUp() override { soundlib_Shutdown(); }
    void TearDown() override { soundlib_Shutdown(); }

    // Play a new ramp on `output`. The fixture keeps every ramp until the
    // library has shut down: the streamer may call one up to then.
    Ramp& play(int output, int lengthBytes = 65536)
    {
        ramps_.emplace_back();
        Ramp& ramp = ramps_.back();
        EXPECT_TRUE(FSOUND_SetOutput(output));
        EXPECT_TRUE(FSOUND_Init(kRate, 32, 0)) << "output " << output << " error " << FSOUND_GetError();
        FSOUND_STREAM* stream = FSOUND_Stream_Create(&Ramp::callback, lengthBytes, kMode, kRate, &ramp);
        EXPECT_NE(stream, nullptr);
        EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0);
        return ramp;
    }

private:
    std::list<Ramp> ramps_;
};

TEST_F(SoundlibStream, NullOutputKeepsRealTimePaceOnItsOwnThread)
{
    Ramp& ramp = play(0);
    const PaceWindow w = expectRealTimePace(200, 0.005);

    EXPECT_GE(w.after.callbacks - w.before.callbacks, 3u * 20u) << "at least 20 callbacks a second";
    EXPECT_FALSE(ramp.onCallerThread);
    EXPECT_FALSE(ramp.overlapped);
    EXPECT_FALSE(ramp.partialFrame);
    // The stream plays on: the library counts a call once it returns, so the
    // ramp's count stands between two reads of the library's around it.
    const uint64_t countedBefore = status().callbacks;
    const uint64_t calls = ramp.calls.load();
    const uint64_t countedAfter = status().callbacks;
    EXPECT_LE(countedBefore, calls) << "the user value reached every call";
    EXPECT_LE(calls, countedAfter + 1) << "the user value reached every call";
}

TEST_F(SoundlibStream, JackKeepsTheServersPaceWithoutUnderrun)
{
    Ramp& ramp = play(7);
    const JackServerClock serverClock;
    ASSERT_TRUE(serverClock.open());
    const PaceWindow w = expectRealTimePace(500, 0.02, &serverClock);

    EXPECT_EQ(w.after.devicesOpened, 1u);
    EXPECT_FALSE(w.after.clockFallback);
    EXPECT_FALSE(ramp.onCallerThread);
    EXPECT_FALSE(ramp.overlapped);
}

// A JACK server at another rate than the stream gets the stream converted:
// the server's pace in the stream's frames, no underrun, within the budget. A
// rate the layer does not convert to fails init with error 6.
TEST_F(SoundlibStream, JackAtOtherRatesPlaysThroughTheConverter)
{
    for (int rate : {48000, 96000, 32000, 384000}) {
        SCOPED_TRACE(rate);
        soundlib_Shutdown();
        PrivateServer server(PrivateServer::kJack, rate);
        ASSERT_TRUE(server.running());
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& kv : server.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));
        if (rate > 192000) {
            ASSERT_TRUE(FSOUND_SetOutput(7));
            EXPECT_FALSE(FSOUND_Init(kRate, 32, 0));
            EXPECT_EQ(FSOUND_GetError(), 6);
            continue;
        }
        play(7);
        const JackServerClock serverClock;
        ASSERT_TRUE(serverClock.open());
        const PaceWindow w = expectRealTimePace(500, 0.02, &serverClock);
        EXPECT_EQ(w.after.deviceRate, rate);
        EXPECT_GT(w.after.converterDelayFrames, 0);
        EXPECT_LE(w.after.bufferingMs, 50.0);
            EXPECT_FALSE(w.after.clockFallback);
        EXPECT_EQ(w.after.devicesOpened, 1u);
    }
}

// Six seconds of the test sink's monitor while a new ramp plays through
// `output`, and when each read of the recorder came.
struct RampRecording {
    std::vector<uint32_t> frames;
    std::vector<std::pair<size_t, double>> reads;  // (frames read so far, monotonic seconds)
    SoundlibStatus before;                         // as the ramp begins to play
};

RampRecording recordRamp(int output, int lengthBytes, SoundlibStream& test)
{
    RampRecording result;
    int fd = -1;
    const pid_t parec = spawnReading({"parec", "-d", "fmscope_test.monitor", "--format=s16le",
                                      "--rate=44100", "--channels=2", "--raw", "--latency-msec=20"},
                                     &fd);
    if (parec <= 0) return result;
    std::thread reader([fd, &result] {
        std::vector<char> bytes;
        char chunk[16384];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
            result.reads.emplace_back(bytes.size() / 4, gate::monotonicSeconds());
        }
        result.frames.resize(bytes.size() / 4);
        std::memcpy(result.frames.data(), bytes.data(), result.frames.size() * 4);
    });
    sleepMs(300);

    soundlib_GetStatus(&result.before);
    test.play(output, lengthBytes);
    // The null sink may take up to 2 s to start a new stream.
    sleepMs(6000);
    kill(parec, SIGTERM);
    reader.join();
    close(fd);
    waitFor(parec, 5000);
    return result;
}

// The recording must hold the ramp frame for frame from its first frame on
// (the test server's null sink drops the first few ms of any new stream, a
// plain pacat's too), at least three seconds of it, with no fault the gate
// fails: in a sanitizer build a device may run dry, and one that recovers
// leaves silence, never a lost, repeated or damaged frame.
void expectRampRecorded(int output, SoundlibStream& test, int lengthBytes = 65536)
{
    const RampRecording r = recordRamp(output, lengthBytes, test);
    const SoundlibStatus after = status();
    const gate::RampAnalysis found = gate::findRampFaults(r.frames, kRate);
    ASSERT_GT(found.counted, 0u) << "nothing recorded";
    EXPECT_GE(found.counted, size_t{3} * kRate);
    const double start = gate::timeOfFrame(r.reads, found.first, kRate);
    const double end = gate::timeOfFrame(r.reads, r.frames.size(), kRate);
    std::vector<gate::Item> items = gate::layerEvents(start, end, r.before.events);
    for (const gate::RampFault& f : found.faults) {
        const double at = gate::timeOfFrame(r.reads, f.start, kRate);
        items.push_back(gate::heard(f.describe(kRate), at, after.bufferingMs, f.timing));
    }
    const std::string failed = gate::judge(items, after.slackMs, !kRealTimeBuild);
    EXPECT_TRUE(failed.empty()) << "the take " << start << "-" << end << " (monotonic s); layer underruns "
                                << after.underruns << ", backend underflows " << after.deviceUnderflows << ":\n"
                                << failed;
    EXPECT_EQ(after.devicesOpened, 1u);
}

TEST_F(SoundlibStream, PulseAudioPlaysTheStreamBitForBit) { expectRampRecorded(2, *this); }

TEST_F(SoundlibStream, AlsaDefaultDevicePlaysTheStreamBitForBit) { expectRampRecorded(1, *this); }

// A stream whose length is shorter than the layer's block is called for
// blocks of that length; the device, opened for the usual block, must still
// get every frame once.
TEST_F(SoundlibStream, AShortStreamPlaysBitForBitInBlocksOfItsLength)
{
    for (int output : {2, 1}) {
        SCOPED_TRACE(output);
        soundlib_Shutdown();
        expectRampRecorded(output, *this, 256);
        EXPECT_EQ(status().blockFrames, 64);
    }
}

TEST(SoundlibQuiet, ProbingEveryOutputWithoutJackPrintsNothing)
{
    const std::string out = "/tmp/fmscope-soundlib-probe-" + std::to_string(getpid());
    // With the test PulseAudio server and without it: neither may print.
    const EnvOverrides cases[] = {
        {{"JACK_DEFAULT_SERVER", "fmscope-no-such-server"}},
        {{"JACK_DEFAULT_SERVER", "fmscope-no-such-server"},
         {"PULSE_SERVER", "unix:/nonexistent/fmscope/native"}},
        // No server at all for menu line 1, and libpipewire asked to log
        // everything: its failed connections print nothing either.
        {{"JACK_DEFAULT_SERVER", "fmscope-no-such-server"},
         {"PULSE_SERVER", "unix:/nonexistent/fmscope/native"},
         {"PIPEWIRE_REMOTE", "/nonexistent/fmscope/pipewire-0"},
         {"PIPEWIRE_DEBUG", "5"}},
    };
    for (const EnvOverrides& env : cases) {
        const pid_t pid = spawn({selfPath, "--child=probe"}, env, out + ".out", out + ".err");
        ASSERT_GT(pid, 0);
        std::string stacks;
        const int status = waitFor(pid, 20000, &stacks);
        ASSERT_NE(status, -1) << "probing hung; its threads were at\n" << stacks;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(readFile(out + ".out"), "");
        EXPECT_EQ(readFile(out + ".err"), "");
    }
    std::remove((out + ".out").c_str());
    std::remove((out + ".err").c_str());
}

TEST(SoundlibExit, ExitWhileStreamingStopsCallbacksFirstAndEndsCleanly)
{
    for (int output : {0, 2, 1, 7}) {
        const pid_t pid = spawn({selfPath, "--child=exit:" + std::to_string(output)});
        ASSERT_GT(pid, 0);
        std::string stacks;
        const int status = waitFor(pid, 15000, &stacks);
        ASSERT_NE(status, -1) << "output " << output << ": exit hung; its threads were at\n" << stacks;
        ASSERT_TRUE(WIFEXITED(status)) << "output " << output << ": killed by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "output " << output
                                          << (WEXITSTATUS(status) == 42 ? ": callback after teardown" : "");
    }
}

// Exit while another thread holds the library's lock: the hook waits for it
// and stops the stream, so that no thread of the layer runs on into the
// program's own exit functions.
TEST(SoundlibExit, ExitWhileTheLibraryIsHeldStillEndsTheLayersThreads)
{
    const pid_t pid = spawn({selfPath, "--child=exit-library-held:300"});
    ASSERT_GT(pid, 0);
    std::string stacks;
    const int status = waitFor(pid, 15000, &stacks);
    ASSERT_NE(status, -1) << "exit hung; its threads were at\n" << stacks;
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 44 ? "a thread of the layer ran on through exit"
                                                                     : "status");
}

// libjack cancels its threads asynchronously, even while they end through
// pthread_exit. Once the layer has set up the process, no such thread takes
// the loader's locks with it: the threads started and the exit afterwards
// go through. Each child is a new process; where the first thread to end is
// cancelled inside the loader, about one child in twenty hangs.
TEST(SoundlibExit, ThreadsCancelledAsTheyEndLeaveTheLoaderFree)
{
    for (int seed = 1; seed <= 150; ++seed) {
        const pid_t pid = spawn({selfPath, "--child=cancel-as-ending:" + std::to_string(seed)});
        ASSERT_GT(pid, 0);
        std::string stacks;
        const int status = waitFor(pid, 5000, &stacks);
        ASSERT_NE(status, -1) << "seed " << seed << ": hung; its threads were at\n" << stacks;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seed " << seed << ": status " << status;
    }
}

// Kills `server` some upMs after it answers and starts it again, over and
// over, until destroyed.
class ServerChurn {
public:
    ServerChurn(PrivateServer& server, int upMs)
        : thread_([this, &server, upMs] {
              for (int i = 0; !done_; ++i) {
                  sleepMs(upMs + 97 * (i % 5));
                  server.kill();
                  sleepMs(150 + 61 * (i % 3));
                  server.start();
              }
          })
    {
    }
    ~ServerChurn()
    {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Exit at any moment while the server dies and comes back: the callback
// never runs after the program's own exit functions, and exit never hangs,
// whatever the streamer, the device and the reconnect thread are doing
// (PipeWire's: loading libpipewire's modules for a context as it comes
// back).
TEST(SoundlibExit, ExitWhileTheServerComesAndGoesStopsCallbacksFirst)
{
    struct Case {
        const char* what;
        PrivateServer::Kind kind;
        int output;
        int upMs;  // PipeWire's daemons take seconds to come back: it stays up longer
    };
    const Case cases[] = {
        {"JACK", PrivateServer::kJack, 7, 800},
        {"PulseAudio", PrivateServer::kPulse, 2, 800},
        {"PipeWire on menu line 1", PrivateServer::kPipeWire, 2, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateServer server(c.kind);
        ASSERT_TRUE(server.running());
        const ServerChurn churn(server, c.upMs);
        // Runs that find the server down end at once with 3; they wait a
        // little before the next one, and count for nothing.
        int played = 0;
        for (int i = 0; i < 400 && played < 12; ++i) {
            const pid_t pid = spawn({selfPath, "--child=exit:" + std::to_string(c.output) + ":" +
                                                   std::to_string(50 + 83 * i % 700)},
                                    server.env());
            ASSERT_GT(pid, 0);
            std::string stacks;
            const int status = waitFor(pid, 15000, &stacks);
            ASSERT_NE(status, -1) << "exit hung; its threads were at\n" << stacks;
            ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            const int code = WEXITSTATUS(status);
            EXPECT_TRUE(code == 0 || code == 3) << (code == 42 ? "callback after teardown" : "status ") << code;
            played += code == 0;
            if (code == 3) sleepMs(100);
        }
        EXPECT_EQ(played, 12) << "runs that played";
    }
}

// When the server dies mid-stream the callback keeps its pace on the
// streamer's clock, and the library still shuts down promptly.
TEST_F(SoundlibStream, CallbackKeepsItsPaceWhenTheServerDies)
{
    struct Case {
        PrivateServer::Kind kind;
        int output;
    };
    for (const Case c : {Case{PrivateServer::kJack, 7}, Case{PrivateServer::kPulse, 2},
                         Case{PrivateServer::kPulse, 1}}) {
        SCOPED_TRACE("output " + std::to_string(c.output));
        soundlib_Shutdown();
        PrivateServer server(c.kind);
        ASSERT_TRUE(server.running());
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& kv : server.env()) env.emplace_back(new ScopedEnv(kv.first.c_str(), kv.second));

        play(c.output);
        sleepMs(c.kind == PrivateServer::kPulse ? 3000 : 500);
        server.kill();
        sleepMs(1500);
        const SoundlibStatus before = status();
        sleepMs(2000);
        const SoundlibStatus after = status();
        EXPECT_TRUE(after.clockFallback);
        const double perSecond = static_cast<double>(after.callbacks - before.callbacks) / 2.0;
        const double expected = static_cast<double>(after.sampleRate) / after.blockFrames;
        EXPECT_NEAR(perSecond, expected, expected * 0.15) << "callbacks a second after the server died";

        const auto t0 = Clock::now();
        soundlib_Shutdown();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    }
}

} // namespace
