// The gate's rule and the ramp's fault finder, on witness logs and
// recordings made up to show each case (the same table as
// tests/e2e/test_gate.py).
#include "gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each frame's value is its place in the source, so a take shows what was lost or repeated:
// ramp(501, 500) holds 501 to 1000. The cases start at 1 because 0 stands for silence.
std::vector<uint32_t> ramp(uint32_t from, size_t frames)
{
    std::vector<uint32_t> r(frames);
    for (size_t i = 0; i < frames; ++i) r[i] = from + static_cast<uint32_t>(i);
    return r;
}

// Argument-dependent lookup would not find this for std::vector, so it has to stay in a scope that
// encloses its uses. `a` is a copy that grows, so chained pieces append from left to right.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint32_t> silence(size_t frames) { return std::vector<uint32_t>(frames, 0); }

TEST(RampFaults, EachFaultIsFoundAndSorted)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> take;
        std::vector<bool> timing;  // one a fault, in order
    };
    // What follows 40 silent frames decides the case. After frame 500, resuming at 501 loses
    // nothing, at 521 loses 20 and at 541 loses 40, all within what the silence stands for; at 542
    // it loses 41, one too many, and at 450 it goes back. The damaged frame counts twice, since
    // both the step to 77 and the step from 77 to 502 break the ramp.
    const Case cases[] = {
        {"clean", ramp(1, 1000), {}},
        {"silence before the first frame is not judged", silence(50) + ramp(1, 1000), {}},
        {"a delay", ramp(1, 500) + silence(40) + ramp(501, 500), {true}},
        {"a drop", ramp(1, 500) + silence(40) + ramp(541, 500), {true}},
        {"part dropped", ramp(1, 500) + silence(40) + ramp(521, 500), {true}},
        {"a block lost", ramp(1, 500) + ramp(601, 500), {false}},
        {"a block played twice", ramp(1, 500) + ramp(401, 500), {false}},
        {"silence, then more lost than it stands for", ramp(1, 500) + silence(40) + ramp(542, 500), {false}},
        {"silence, then frames again", ramp(1, 500) + silence(40) + ramp(450, 500), {false}},
        {"a damaged frame", ramp(1, 500) + std::vector<uint32_t>{77} + ramp(502, 500), {false, false}},
        {"silence at the end", ramp(1, 500) + silence(40), {true}},
        {"the sound stops", ramp(1, 500) + silence(400), {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 300 lies between the two silences at the end of a take: 40 frames are still
        // a timing fault, 400 are not.
        const gate::RampAnalysis found = gate::findRampFaults(c.take, 300);
        std::vector<bool> timing;
        // Comparing the flags as one vector checks the number and order of the faults too, but not
        // where they were found.
        for (const gate::RampFault& f : found.faults) timing.push_back(f.timing);
        EXPECT_EQ(timing, c.timing);
    }
}

// Gives each test a fresh witness log. The process id in the name keeps test programs that run at
// once off each other's file.
class Rule : public testing::Test {
protected:
    void SetUp() override
    {
        // 30 ms ending at 10.030 on both CPUs, 3 ms ending at 20.003, and two
        // 4 ms stops 1 ms apart ending at 30.009 (one 9 ms hold).
        std::ofstream(path_) << "witness: 2 cpus, stops over 2 ms\n10.0300 cpu0 30.0\n10.0301 cpu1 30.0\n"
                                "20.0030 cpu0 3.0\n30.0040 cpu0 4.0\n30.0090 cpu1 4.0\n";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    const std::string path_ = "/tmp/fmscope-gate-test-" + std::to_string(getpid());
};

TEST_F(Rule, TheTable)
{
    const gate::Witness watching = gate::Witness::read(path_.c_str());
    const gate::Witness none = gate::Witness::read(nullptr);
    const gate::Witness off = gate::Witness::read("off");
    struct Case {
        const char* name;
        gate::Item item;
        double slackMs;
        // A reference, so the three witnesses have to be declared before the table and outlive it.
        const gate::Witness& witness;
        bool sanitized;
        bool passes;
    };
    // The first long stop runs from 10.000 to 10.030, so 10.055 comes 25 ms after its end and
    // passes, while 10.2 comes 170 ms after and fails. Sound heard at 10.07 through 50 ms of
    // buffering may have been held up as early as 10.02, inside the stop; heard at 10.15, no
    // earlier than 10.10, which is 70 ms past it.
    const Case cases[] = {
        {"content fault beside a long stop", {"lost", 10.01, 10.01, false}, 5, watching, false, false},
        {"content fault, sanitizer build", {"lost", 10.01, 10.01, false}, 5, watching, true, false},
        {"timing fault inside a stop longer than the slack", {"gap", 10.02, 10.02, true}, 20, watching, false, true},
        {"just after it, within the margin", {"gap", 10.055, 10.055, true}, 20, watching, false, true},
        {"long after it", {"gap", 10.2, 10.2, true}, 20, watching, false, false},
        {"before it", {"gap", 9.9, 9.9, true}, 20, watching, false, false},
        {"beside a stop shorter than the slack", {"gap", 20.0, 20.0, true}, 10, watching, false, false},
        {"a stop's length within the witness's step", {"gap", 20.0, 20.0, true}, 3.5, watching, false, true},
        {"stops a millisecond apart hold as one", {"gap", 30.008, 30.008, true}, 8, watching, false, true},
        {"no witness", {"gap", 10.02, 10.02, true}, 20, none, false, false},
        {"the witness turned off", {"gap", 10.02, 10.02, true}, 20, off, false, false},
        {"sanitizer build, no stop", {"gap", 50.0, 50.0, true}, 20, watching, true, true},
        {"a span with a stop inside", {"too many", 9.5, 10.5, true}, 20, watching, false, true},
        {"heard 40 ms after the stop, through 50 ms of buffering", gate::heard("gap", 10.07, 50, true), 20,
         watching, false, true},
        {"heard 120 ms after it, through 50 ms of buffering", gate::heard("gap", 10.15, 50, true), 20, watching,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gate::excuse(c.item, c.witness, c.slackMs, c.sanitized).has_value(), c.passes);
    }
}

// The log keeps a 30 ms stop around 10.02, far longer than the slack of 5, so only its first line
// can make the gate refuse the excuse.
TEST_F(Rule, AWitnessRefusedTheRealTimeClassExcusesNothing)
{
    std::ofstream(path_) << "no witness: the real-time class is refused\n10.0300 cpu0 30.0\n";
    const gate::Witness refused = gate::Witness::read(path_.c_str());
    EXPECT_FALSE(refused.watching);
    EXPECT_FALSE(gate::excuse({"gap", 10.02, 10.02, true}, refused, 5, false));
}

// Each pair is the frames read so far and the time of that read. The late read would put frame 441
// at 10.021 - 441/44100 = 10.011, but the next one gives 10.02 - 882/44100 = 10.0, and the earlier
// time wins.
TEST(TakeClock, AFrameIsPlayedByTheEarliestReadThatBringsIt)
{
    // Reads of 441 frames at 10.0, 10.021 (late), 10.02, 10.03.
    const std::vector<std::pair<size_t, double>> reads{{441, 10.0}, {882, 10.021}, {1323, 10.02}, {1764, 10.03}};
    EXPECT_DOUBLE_EQ(gate::timeOfFrame(reads, 441, 44100), 10.0);
    EXPECT_NEAR(gate::timeOfFrame(reads, 882, 44100), 10.02 - 441.0 / 44100, 1e-9);
}

} // namespace
