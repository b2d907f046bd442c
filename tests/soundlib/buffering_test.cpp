// The buffering plan for each output type's request: the block per callback
// and the ring's latency for the devices each backend opens, within the
// latency budget unless a device's period alone exceeds it.
#include "platform/soundlib/backends.h"
#include "platform/soundlib/buffering.h"

#include <gtest/gtest.h>

namespace {

using namespace soundlib;

TEST(Buffering, BlockAndLeadForEachOutputTypesDevices)
{
    struct Case {
        const char* what;
        const Backend& backend;
        uint32_t streamFrames;  // the stream's length in frames
        DeviceFigures device;   // rate, period, backend buffer, pushed
        uint32_t converterDelay;
        uint32_t block;         // at 44.1 kHz
        uint32_t latency;       // at the device's rate
    };
    const Case cases[] = {
        {"PulseAudio: the server buffers, no ring", kPulseBackend, 16384, {44100, 551, 2205, true}, 0, 551, 0},
        {"ALSA through PulseAudio's plugin, three periods", kAlsaBackend, 16384, {44100, 330, 990, false}, 0,
         551, 1215},
        {"ALSA at 48 kHz: at least two blocks", kAlsaBackend, 16384, {48000, 300, 1500, false}, 21, 551, 1200},
        {"a device that takes two periods in a row finds them past the block", kAlsaBackend, 16384,
         {48000, 600, 1200, false}, 21, 551, 1800},
        {"JACK at 44.1 kHz, 256-frame periods", kJackBackend, 16384, {44100, 256, 256, false}, 0, 352, 1067},
        {"JACK at 48 kHz, converted", kJackBackend, 16384, {48000, 256, 256, false}, 23, 352, 1161},
        {"JACK with a period longer than the budget", kJackBackend, 16384, {48000, 1024, 1024, false}, 23,
         352, 2432},
        {"JACK at 32 kHz: two periods outlast the render margin", kJackBackend, 16384,
         {32000, 256, 256, false}, 160, 352, 768},
        {"null output: at most four blocks", kNullBackend, 16384, {44100, 551, 0, false}, 0, 551, 2204},
        {"a short stream on ALSA", kAlsaBackend, 64, {44100, 330, 990, false}, 0, 64, 1215},
        {"a short stream on JACK", kJackBackend, 64, {44100, 256, 256, false}, 0, 64, 1067},
        {"a short stream on PulseAudio", kPulseBackend, 64, {44100, 551, 2205, true}, 0, 64, 0},
        {"PipeWire: the block as long as the budget leaves", kPipeWireBackend, 16384, {44100, 516, 516, false}, 0,
         657, 1689},
    };
    for (const Case& c : cases) {
        const uint32_t block = planBlock(c.backend.buffering, 44100, c.streamFrames, c.device);
        EXPECT_EQ(block, c.block) << c.what;
        EXPECT_EQ(planLatency(c.backend.buffering, 44100, block, c.device, c.converterDelay), c.latency) << c.what;
    }
}

// The period a pulled device is opened again with when its buffer, a block
// and the ring's minimum fill would overrun the budget.
TEST(Buffering, PeriodWithinBudget)
{
    struct Case {
        const char* what;
        const Backend& backend;
        uint32_t block, periods, period;  // at 44.1 kHz
        uint32_t expected;
    };
    const Case cases[] = {
        {"ALSA's plugin on three block-long periods: 330 frames", kAlsaBackend, 551, 3, 551, 330},
        {"ALSA on two periods that fit: kept", kAlsaBackend, 551, 2, 330, 330},
        {"JACK's 256 frames fit: kept", kJackBackend, 352, 1, 256, 256},
        {"two long periods: the minimum fill is two periods", kJackBackend, 352, 2, 1024, 242},
        {"the render margin outlasts a period: a period and the margin", kJackBackend, 352, 3, 1024, 187},
        {"a block beyond the budget: nothing shorter helps", kJackBackend, 1400, 2, 256, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(periodWithinBudget(c.backend.buffering, 44100, c.block, c.periods, c.period), c.expected) << c.what;
}

} // namespace
