/*
 * Turns logged events and recorded ramps into items and decides which of them fail a take.
 * streamEvents and layerEvents collect lateness, findRampFaults sorts the breaks in a recording,
 * and heard and timeOfFrame place a recorded fault in time. judge then puts each item to excuse,
 * which looks for a long enough stop among those Witness::read took from the log. Items, stops and
 * events are compared directly, so their times must all be monotonic seconds.
 */
#include "gate.h"

#include "platform/soundlib/soundlib_extras.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

namespace gate {

namespace {

// As tests/e2e/gate.py: how far a fault may stand from the stop that caused
// it, the witness's step, and how close stops hold a thread up as one.
constexpr double kMarginS = 0.030;
constexpr double kStepMs = 1.0;
constexpr double kJoinS = 0.002;
// Both the room layerEvents gives the layer's log and the count above which it reports that events
// were missed.
constexpr unsigned long long kKeptEvents = 64;

// Every conversion in the pattern must take a double; values the pattern does not use are ignored,
// and text past 159 characters is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string testName()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("?");
}

} // namespace

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Witness Witness::read(const char* path)
{
    Witness w;
    w.why = "no witness: FMSCOPE_HOST_STOPS names no log";
    if (path && std::string(path) == "off") w.why = "no witness: turned off";
    if (!path || std::string(path) == "off") return w;
    std::ifstream log(path);
    if (!log) {
        w.why = std::string("no witness: cannot read ") + path;
        return w;
    }
    std::vector<Stop> stops;
    for (std::string line; std::getline(log, line);) {
        // This line ends the reading at once, and stops already parsed are discarded with the
        // local list. A log with neither this line nor a "witness:" line leaves watching false, so
        // it excuses nothing.
        if (line.rfind("no witness", 0) == 0) {
            w.watching = false;
            w.why = line;
            return w;
        }
        if (line.rfind("witness:", 0) == 0) {
            w.watching = true;
            w.why = line;
            continue;
        }
        double end, ms;
        // The line gives a stop's end and length: "12.500 cpu3 20.0" becomes 12.480 to 12.500. The
        // CPU number is skipped and not counted in the 2, and lines of another shape are passed
        // over.
        if (std::sscanf(line.c_str(), "%lf cpu%*d %lf", &end, &ms) == 2) stops.push_back({end - ms / 1000, end});
    }
    // Sorted by begin, so the merge below need only look at the last stop kept.
    std::sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.begin < b.begin; });
    for (const Stop& stop : stops) {
        // Stops of 1.000 to 1.010 and 1.011 to 1.030 become one of 30 ms, while one beginning at
        // 1.013 would stand apart from the first. Taking the larger end matters when a stop lies
        // wholly inside the one before.
        if (!w.stops.empty() && stop.begin <= w.stops.back().end + kJoinS)
            w.stops.back().end = std::max(w.stops.back().end, stop.end);
        else
            w.stops.push_back(stop);
    }
    return w;
}

Witness Witness::ofThisRun() { return read(std::getenv("FMSCOPE_HOST_STOPS")); }

// The witness's step is added to a stop's length, since it may have run that much longer than
// logged: against 20 ms, 19.5 ms counts and 19.0 ms does not. The margin widens the reach by 30 ms
// on each side.
std::optional<Stop> Witness::across(double start, double end, double longerThanMs) const
{
    std::optional<Stop> longest;
    for (const Stop& s : stops)
        if (s.ms() + kStepMs > longerThanMs && s.begin - kMarginS <= end && start <= s.end + kMarginS &&
            (!longest || s.ms() > longest->ms()))
            longest = s;
    return longest;
}

// Looks a full second either way, wider than across(), because it only informs the message and
// excuses nothing.
std::string Witness::near(double start, double end) const
{
    if (!watching) return why;
    std::string seen;
    for (const Stop& s : stops)
        if (s.begin - 1 <= end && start <= s.end + 1)
            seen += (seen.empty() ? "" : ", ") + format("%.1f ms at %.3f", s.ms(), s.begin);
    return "the machine's stops within a second: " + (seen.empty() ? std::string("none") : seen);
}

// The order matters: a content fault fails before anything can excuse it, and a sanitizer build
// passes timing faults even with no witness.
std::optional<std::string> excuse(const Item& item, const Witness& witness, double slackMs, bool sanitized)
{
    if (!item.timing) return std::nullopt;
    if (sanitized) return std::string("a sanitizer build is not held to real time");
    if (!witness.watching) return std::nullopt;
    const std::optional<Stop> stop = witness.across(item.start, item.end, slackMs);
    if (!stop) return std::nullopt;
    return format("the machine stopped for %.1f ms at %.3f (slack %.1f ms)", stop->ms(), stop->begin, slackMs);
}

std::string judge(const std::vector<Item>& items, double slackMs, bool sanitized)
{
    const Witness witness = Witness::ofThisRun();
    std::string failed;
    double first = 0, last = 0;
    const char* log = std::getenv("FMSCOPE_EXCUSED_LOG");
    for (const Item& item : items) {
        if (const std::optional<std::string> why = excuse(item, witness, slackMs, sanitized)) {
            const std::string line =
                testName() + ": " + item.what + format(" at %.3f: passed, ", item.start) + *why + "\n";
            std::fputs(line.c_str(), stdout);
            // Opened anew in append mode for each line, so notes from several tests gather in one
            // file.
            if (log) std::ofstream(log, std::ios::app) << line;
            continue;
        }
        // first keeps the start of the first failing item in list order and last the latest end,
        // which is the span near() reports on.
        if (failed.empty()) first = item.start;
        last = std::max(last, item.end);
        failed += item.what + format(" at %.3f: ", item.start) + (item.timing ? "timing fault\n" : "content fault\n");
    }
    return failed.empty() ? failed : failed + witness.near(first, last);
}

namespace {

// An underrun or late answer at `seconds` in [start, end], as a timing fault.
void addLateness(std::vector<Item>& items, int kind, double seconds, unsigned long long frames, double start,
                 double end)
{
    // Device underflows are left out. An event up to 0.1 s before start still counts: for a take
    // from 10.0, one at 9.95 is kept and one at 9.85 is not.
    if (kind == SOUNDLIB_EVENT_DEVICE_UNDERFLOW || seconds < start - 0.1 || seconds > end) return;
    items.push_back({"the layer was short by " + std::to_string(frames) + " frames (" +
                         (kind == SOUNDLIB_EVENT_LATE_ANSWER ? "late answer" : "underrun") + ")",
                     seconds, seconds, true});
}

} // namespace

std::vector<Item> streamEvents(const soundlib::EventLog& log, double start, double end)
{
    std::vector<Item> items;
    soundlib::Event events[soundlib::EventLog::kSlots];
    const size_t n = log.recent(events, soundlib::EventLog::kSlots);
    for (size_t i = 0; i < n; ++i)
        addLateness(items, static_cast<int>(events[i].kind), static_cast<double>(events[i].ns) / 1e9,
                    events[i].frames, start, end);
    return items;
}

// With 80 ms of buffering, a fault heard at 10.00 may come from a stop anywhere from 9.92 to
// 10.00.
Item heard(std::string what, double at, double bufferingMs, bool timing)
{
    return {std::move(what), at - bufferingMs / 1000, at, timing};
}

std::vector<Item> layerEvents(double start, double end, unsigned long long eventsBefore)
{
    std::vector<Item> items;
    SoundlibEvent events[kKeptEvents];
    const int n = soundlib_GetEvents(events, static_cast<int>(kKeptEvents));
    for (int i = 0; i < n; ++i) addLateness(items, events[i].kind, events[i].seconds, events[i].frames, start, end);
    SoundlibStatus status;
    soundlib_GetStatus(&status);
    // eventsBefore must be an earlier reading of the same counter, or the unsigned difference
    // wraps. Exactly 64 new events still fit; with more, the item spans the whole take because the
    // time of the missed ones is unknown.
    if (status.events - eventsBefore > kKeptEvents)
        items.push_back({std::to_string(status.events - eventsBefore) + " events, more than the layer's log keeps",
                         start, end, true});
    return items;
}

std::string RampFault::describe(int rate) const
{
    return kind + format(", %.0f frames (%.1f ms) at %.3f s of the take", static_cast<double>(end - start),
                         1000.0 * static_cast<double>(end - start) / rate, static_cast<double>(start) / rate);
}

RampAnalysis findRampFaults(const std::vector<uint32_t>& r, size_t givesUpAfterFrames)
{
    // A frame's count tells where in the stream it stands, so each break is
    // sorted at once: after silence, the stream may go on anywhere from
    // where it stopped to where it would have been (a timing fault); no
    // silence, or anywhere else, is a content fault.
    RampAnalysis a;
    // Leading silence is no fault. A recording of nothing but zeros returns with first at its
    // size, counted 0 and no faults, so callers must check for that themselves.
    size_t i = 0;
    while (i < r.size() && r[i] == 0) ++i;
    a.first = i;
    if (i == r.size()) return a;
    a.counted = 1;
    uint32_t last = r[i];
    for (++i; i < r.size();) {
        if (r[i] == last + 1) {
            last = r[i++];
            ++a.counted;
            continue;
        }
        const size_t from = i;
        while (i < r.size() && r[i] == 0) ++i;
        const size_t silent = i - from;
        // Silence that runs to the end has no later count to sort it by, so its length decides:
        // from givesUpAfterFrames on it is a content fault.
        if (i == r.size()) {
            a.faults.push_back({silent < givesUpAfterFrames ? "silence at the end" : "the sound stopped", from, i,
                                silent < givesUpAfterFrames});
            break;
        }
        // Signed 64-bit, so a step back comes out negative. With last 100 and five silent frames,
        // 101 gives 0 (delay), 106 gives 5 (drop), 103 gives 2 (partly dropped), 110 gives 9
        // (lost) and 99 gives -2 (repeated).
        const int64_t past = static_cast<int64_t>(r[i]) - (static_cast<int64_t>(last) + 1);  // past where it stopped
        if (silent > 0 && past == 0)
            a.faults.push_back({"delay: silence, then the stream went on where it stopped", from, i, true});
        else if (silent > 0 && past == static_cast<int64_t>(silent))
            a.faults.push_back({"drop: silence, then the stream went on where it would have been", from, i, true});
        else if (silent > 0 && past > 0 && past < static_cast<int64_t>(silent))
            a.faults.push_back({"partly dropped: silence, then the stream went on between where it stopped and "
                                "where it would have been",
                                from, i, true});
        else
            a.faults.push_back({std::string(past > static_cast<int64_t>(silent) ? "frames lost" : "frames repeated") +
                                    (silent ? ": silence, then the stream went on " : ": the stream went on ") +
                                    std::to_string(past) + " frames past where it stopped",
                                from, i, false});
        // Goes on from the new count, so one jump yields one fault instead of one for every later
        // frame.
        last = r[i++];
        ++a.counted;
    }
    return a;
}

// reads must be sorted by frame count. Each read gives an estimate, its time less the frames it
// brought beyond this one, and the earliest wins. At 44100 Hz, for frame 44100, a read of 48510 at
// 2.00 gives 1.90 and one of 52920 at 2.05 gives 1.85, so 1.85 is returned.
double timeOfFrame(const std::vector<std::pair<size_t, double>>& reads, size_t frame, int rate)
{
    auto at = std::lower_bound(reads.begin(), reads.end(), std::make_pair(frame, -1e300));
    // A frame beyond the last read gets that read's time, and no reads at all give 0.
    if (at == reads.end()) return reads.empty() ? 0 : reads.back().second;
    const double firstRead = at->second;
    double best = at->second - static_cast<double>(at->first - frame) / rate;
    for (; at != reads.end() && at->second <= firstRead + 0.5; ++at)
        best = std::min(best, at->second - static_cast<double>(at->first - frame) / rate);
    return best;
}

} // namespace gate
