// The library's calls, their results and error codes.
#include "helpers.h"

#include "audio/fsound.h"
#include "platform/soundlib/backends.h"
#include "platform/soundlib/soundlib_extras.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The mode of the requests that succeed here; the rows in
// UnsupportedStreamParametersGiveNullAndError14 change one part of it at a time.
constexpr unsigned kMode = 0x01000150;

// A stream callback whose length counts bytes, not frames. Zeroed bytes are silence for signed
// samples, and the nonzero return reports a filled buffer.
fsound_bool silence(FSOUND_STREAM*, void* buffer, int length, void*)
{
    std::memset(buffer, 0, static_cast<size_t>(length));
    return 1;
}

// The library's state is global to the process, so each test starts and ends with a shutdown. That
// must also work when nothing was initialised, and it has to clear the last error:
// NoErrorBeforeAnyFailure reads 0 straight after it.
class SoundlibApi : public testing::Test {
protected:
    void SetUp() override { soundlib_Shutdown(); }
    void TearDown() override { soundlib_Shutdown(); }

    // Output 0 needs no sound server. The output has to be chosen first, since SetOutput is
    // refused once Init has succeeded. A failed ASSERT returns from this helper alone, not from
    // the test that called it.
    void initNull()
    {
        ASSERT_TRUE(FSOUND_SetOutput(0));
        ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    }
};

// The f suffix matters: 3.74 as a double is a different value from the float returned, and the
// comparison is exact.
TEST_F(SoundlibApi, VersionIs374) { EXPECT_EQ(FSOUND_GetVersion(), 3.74f); }

TEST_F(SoundlibApi, AcceptsTheMenuOutputsAndRefusesOthersKeepingTheOneInForce)
{
    for (int output : {2, 1, 7, 0, 6}) {
        EXPECT_TRUE(FSOUND_SetOutput(output)) << output;
        EXPECT_EQ(FSOUND_GetOutput(), output);
    }
    // The loop above ended on 6, so 7 is a fresh choice that each refused call below must leave in
    // force.
    ASSERT_TRUE(FSOUND_SetOutput(7));
    for (int output : {-1, 3, 4, 5, 8, 1000}) {
        EXPECT_FALSE(FSOUND_SetOutput(output)) << output;
        EXPECT_EQ(FSOUND_GetError(), 14);
        EXPECT_EQ(FSOUND_GetOutput(), 7);
    }
}

TEST_F(SoundlibApi, NoErrorBeforeAnyFailure) { EXPECT_EQ(FSOUND_GetError(), 0); }

TEST_F(SoundlibApi, StreamCallsBeforeInitFailWithError2)
{
    EXPECT_EQ(FSOUND_Stream_Create(&silence, 65536, kMode, 44100, nullptr), nullptr);
    EXPECT_EQ(FSOUND_GetError(), 2);
    // Clears the error left by Create, so that the 2 read next can only come from Play.
    soundlib_Shutdown();
    EXPECT_EQ(FSOUND_Stream_Play(0, nullptr), -1);
    EXPECT_EQ(FSOUND_GetError(), 2);
}

TEST_F(SoundlibApi, OutputDriverAndInitCallsAfterInitFailWithError1)
{
    initNull();
    EXPECT_FALSE(FSOUND_SetOutput(2));
    EXPECT_EQ(FSOUND_GetError(), 1);
    EXPECT_EQ(FSOUND_GetOutput(), 0);
    // A new shutdown and init before each refused call keeps an earlier error 1 from standing in
    // for the one under test.
    soundlib_Shutdown();
    initNull();
    EXPECT_FALSE(FSOUND_SetDriver(0));
    EXPECT_EQ(FSOUND_GetError(), 1);
    soundlib_Shutdown();
    initNull();
    EXPECT_FALSE(FSOUND_Init(44100, 32, 0));
    EXPECT_EQ(FSOUND_GetError(), 1);
}

TEST_F(SoundlibApi, DriverIndexOutOfRangeGivesNullNameAndError14)
{
    ASSERT_TRUE(FSOUND_SetOutput(0));
    ASSERT_EQ(FSOUND_GetNumDrivers(), 1);
    EXPECT_STREQ(FSOUND_GetDriverName(0), "No sound (null output)");
    // With one driver only index 0 is valid: 1 is just past the end, -1 just below, and 1 << 30
    // far outside.
    for (int index : {1, -1, 1 << 30}) {
        soundlib_Shutdown();
        ASSERT_TRUE(FSOUND_SetOutput(0));
        EXPECT_EQ(FSOUND_GetDriverName(index), nullptr) << index;
        EXPECT_EQ(FSOUND_GetError(), 14);
        soundlib_Shutdown();
        ASSERT_TRUE(FSOUND_SetOutput(0));
        EXPECT_FALSE(FSOUND_SetDriver(index)) << index;
        EXPECT_EQ(FSOUND_GetError(), 14);
    }
}

TEST_F(SoundlibApi, UnsupportedStreamParametersGiveNullAndError14)
{
    struct Case {
        const char* what;
        FSOUND_STREAMCALLBACK callback;
        int length;
        unsigned mode;
        int rate;
    };
    // Each row departs in one respect from a request that otherwise succeeds. A frame is 4 bytes,
    // so 65536 makes 16384 whole frames while 65538 leaves 2 bytes over. Against kMode, the 8-bit
    // row has 0x08 for 0x10, mono 0x20 for 0x40, and unsigned 0x200 for 0x100.
    const Case cases[] = {
        {"no callback", nullptr, 65536, kMode, 44100},
        {"zero length", &silence, 0, kMode, 44100},
        {"negative length", &silence, -4, kMode, 44100},
        {"partial frame", &silence, 65538, kMode, 44100},
        {"8-bit", &silence, 65536, 0x01000148, 44100},
        {"mono", &silence, 65536, 0x01000130, 44100},
        {"unsigned", &silence, 65536, 0x01000250, 44100},
        {"unknown bit", &silence, 65536, kMode | 0x80000, 44100},
        {"other rate", &silence, 65536, kMode, 48000},
    };
    initNull();
    for (const Case& c : cases) {
        EXPECT_EQ(FSOUND_Stream_Create(c.callback, c.length, c.mode, c.rate, nullptr), nullptr) << c.what;
        EXPECT_EQ(FSOUND_GetError(), 14) << c.what;
    }
}

TEST_F(SoundlibApi, PlayRefusesForeignStreamsAndBadChannelsAndASecondStream)
{
    initNull();
    FSOUND_STREAM* stream = FSOUND_Stream_Create(&silence, 65536, kMode, 44100, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(FSOUND_Stream_Play(0, nullptr), -1);
    EXPECT_EQ(FSOUND_GetError(), 14);
    // The address of a local variable: not null, yet never handed out by the library, so a null
    // check alone would not refuse it.
    EXPECT_EQ(FSOUND_Stream_Play(0, reinterpret_cast<FSOUND_STREAM*>(&stream)), -1);
    EXPECT_EQ(FSOUND_GetError(), 14);
    EXPECT_EQ(FSOUND_Stream_Play(-2, stream), -1);
    EXPECT_EQ(FSOUND_GetError(), 14);
    // Init was given 32 channels, so the last valid one is 31.
    EXPECT_EQ(FSOUND_Stream_Play(32, stream), -1);
    EXPECT_EQ(FSOUND_GetError(), 14);

    // Success returns the channel, here 0, which is why failure has to be -1.
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0);
    EXPECT_EQ(FSOUND_Stream_Play(0, stream), 0) << "playing again is no failure";
    // Creating a second stream is allowed; only playing it beside the first is refused, with an
    // error of its own.
    FSOUND_STREAM* second = FSOUND_Stream_Create(&silence, 65536, kMode, 44100, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(FSOUND_Stream_Play(0, second), -1);
    EXPECT_EQ(FSOUND_GetError(), 16);
}

TEST_F(SoundlibApi, StreamRateOutOfRangeGivesError6)
{
    // Init is called directly because it has to fail here; initNull would assert that it succeeds.
    ASSERT_TRUE(FSOUND_SetOutput(0));
    EXPECT_FALSE(FSOUND_Init(1000, 32, 0));
    EXPECT_EQ(FSOUND_GetError(), 6);
}

TEST(SoundlibRates, DeviceRunsAtTheStreamRateWhenItCanElseAtARateTheLayerConverts)
{
    struct Case {
        std::vector<unsigned> offered;
        unsigned preferred;
        int chosen;
    };
    // A preferred rate of 0 means none, and a result of 0 means no usable rate. In the third row
    // 48000 is 3900 away from 44100 and 32000 is 12100 away, so 48000 wins. In the fourth, 384000
    // is passed over and 22050 is nearer than 88200. The fifth shows that a rate out of range is
    // refused even when the device offers it.
    const Case cases[] = {
        {{32000, 44100, 48000}, 48000, 44100},  // the stream's own rate wins
        {{48000, 96000}, 96000, 96000},         // else the device's preferred rate
        {{32000, 48000, 96000}, 0, 48000},      // else the nearest offered
        {{22050, 88200}, 384000, 22050},        // a preferred rate out of range is passed over
        {{384000, 4000}, 384000, 0},            // nothing convertible
        {{}, 48000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(soundlib::chooseDeviceRate(44100, c.offered, c.preferred), c.chosen);
}

TEST_F(SoundlibApi, UnreachableBackendListsNothingAndInitGivesError3)
{
    struct Case {
        int output;
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {7, "JACK_DEFAULT_SERVER", "fmscope-no-such-server"},
        {2, "PULSE_SERVER", "unix:/nonexistent/fmscope/native"},
    };
    // Nor may menu line 1 find a PipeWire of the desktop's instead.
    ScopedEnv noPipeWire("PIPEWIRE_REMOTE", "/nonexistent/fmscope/pipewire-0");
    for (const Case& c : cases) {
        soundlib_Shutdown();
        // Set before the output is chosen, so that the listing and Init both run with the
        // unreachable server; it lasts for one pass of the loop.
        ScopedEnv env(c.variable, c.value);
        // Choosing the output succeeds even with no server behind it; the failure shows only in
        // the empty list and in Init.
        ASSERT_TRUE(FSOUND_SetOutput(c.output));
        EXPECT_EQ(FSOUND_GetNumDrivers(), 0) << c.output;
        EXPECT_FALSE(FSOUND_Init(44100, 32, 0)) << c.output;
        EXPECT_EQ(FSOUND_GetError(), 3) << c.output;
    }
}

TEST_F(SoundlibApi, ListsEachBackendsDevicesDefaultFirstWithStableNames)
{
    struct Case {
        int output;
        const char* first;
    };
    // The test services: PulseAudio's default sink, ALSA's default device
    // (PulseAudio's plugin), JACK's dummy system ports.
    const Case cases[] = {{2, "fmscope_test"}, {1, "default"}, {6, "default"}, {7, "system"}};
    for (const Case& c : cases) {
        soundlib_Shutdown();
        ASSERT_TRUE(FSOUND_SetOutput(c.output));
        ASSERT_GT(FSOUND_GetNumDrivers(), 0) << c.output;
        const char* name = FSOUND_GetDriverName(0);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.first) << c.output;
        // EXPECT_EQ on two char pointers compares addresses, not text, so the same string must
        // come back from the same place.
        EXPECT_EQ(FSOUND_GetDriverName(0), name) << "name stays valid and in place";
        // Switching away and back must not move or free names already handed out, since a caller
        // may still hold the pointer.
        ASSERT_TRUE(FSOUND_SetOutput(0));
        ASSERT_TRUE(FSOUND_SetOutput(c.output));
        EXPECT_EQ(FSOUND_GetDriverName(0), name);
    }
}

TEST_F(SoundlibApi, BufferingStaysWithin50msOnEveryBackend)
{
    for (int output : {2, 1, 7, 0}) {
        soundlib_Shutdown();
        ASSERT_TRUE(FSOUND_SetOutput(output));
        ASSERT_TRUE(FSOUND_Init(44100, 32, 0)) << output << " error " << FSOUND_GetError();
        // The status is read after a stream exists but before it plays, so the block and the
        // buffering must be settled by then.
        ASSERT_NE(FSOUND_Stream_Create(&silence, 65536, kMode, 44100, nullptr), nullptr);
        SoundlibStatus status;
        ASSERT_TRUE(soundlib_GetStatus(&status));
        // At most 2205 frames a block, or 50 ms. The 65536 bytes asked for are 16384 frames, about
        // 371 ms, so the layer has to call back with shorter blocks than the stream's length.
        EXPECT_LE(status.blockFrames * 20, 44100) << "at least 20 callbacks a second";
        // A status left at zero would pass the upper limit below.
        EXPECT_GT(status.bufferingMs, 0.0);
        EXPECT_LE(status.bufferingMs, 50.0) << output;
    }
}

// The status reporter included: a shutdown leaves no thread of the layer
// running, and the next play starts them again.
TEST_F(SoundlibApi, ShutdownEndsEveryThreadOfTheLayer)
{
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string statusPath = "/tmp/fmscope-soundlib-threads-" + std::to_string(getpid());
    ScopedEnv status("FMSCOPE_SOUNDLIB_STATUS", statusPath);
    // The second 0 comes after a JACK run, so the null output has to start its threads again
    // following two shutdowns.
    for (int output : {0, 7, 0}) {
        SCOPED_TRACE(output);
        ASSERT_TRUE(FSOUND_SetOutput(output));
        ASSERT_TRUE(FSOUND_Init(44100, 32, 0)) << FSOUND_GetError();
        ASSERT_EQ(FSOUND_Stream_Play(0, FSOUND_Stream_Create(&silence, 65536, kMode, 44100, nullptr)), 0);
        // Gives the threads time to start before they are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GE(layerThreads().size(), 3u) << "streamer, reconnect thread, status reporter";
        soundlib_Shutdown();
        // Checked with no wait, so the threads must have ended by the time Shutdown returns.
        // Comparing whole lists makes a failure print the names of those left.
        EXPECT_EQ(layerThreads(), std::vector<std::string>{});
    }
    std::remove(statusPath.c_str());
}

} // namespace
