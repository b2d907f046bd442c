// The one rule by which a real-time take passes or fails, and its
// independent witness; the same rule as tests/e2e/gate.py.
//
// A content fault (frames lost, repeated or damaged, a wrong rate) fails,
// always. A timing fault (silence after which the stream goes on no further
// than where it would have been and no further back than where it stopped;
// an underrun the layer counted; a pace the device did not keep) passes only
// where the witness, scripts/host-stops, saw the machine stopped across it
// for longer than the path's slack (SoundlibStatus::slackMs); each one so
// passed is printed and counted in the run's summary. Any other timing
// fault fails. A sanitizer build is not held to real time: there timing
// faults pass, and content faults still fail.
#pragma once

#include "platform/soundlib/event_log.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gate {

// A sanitizer build runs several times slower and takes locks of its own
// inside every thread: it checks what the threads do to memory, not
// whether the stream keeps real time.
#ifdef FMSCOPE_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Something a take showed: what, the moment or span (monotonic seconds)
// across which a stop of the machine would explain it, and whether it is a
// timing fault.
struct Item {
    std::string what;
    double start;
    double end;
    bool timing;
};

struct Stop {
    double begin;  // monotonic seconds
    double end;
    double ms() const { return 1000 * (end - begin); }
};

// The machine's stops as scripts/host-stops logged them, stops that nearly
// touch taken as one. No witness without the log FMSCOPE_HOST_STOPS names,
// where the log says so (the real-time class refused), or where the
// variable says "off".
struct Witness {
    bool watching = false;
    std::string why;
    std::vector<Stop> stops;

    static Witness read(const char* path);
    static Witness ofThisRun();
    // The longest stop across [start, end], within the margin, that may
    // have lasted longer than longerThanMs.
    std::optional<Stop> across(double start, double end, double longerThanMs) const;
    std::string near(double start, double end) const;  // for messages
};

// Why `item` passes, or nothing when it fails.
std::optional<std::string> excuse(const Item& item, const Witness& witness, double slackMs, bool sanitized);

// Each item judged: a message of every one that fails (empty when none
// does); every one passed as a timing fault is noted in the file
// FMSCOPE_EXCUSED_LOG names and on standard output, under the running
// test's name.
std::string judge(const std::vector<Item>& items, double slackMs, bool sanitized);

// A fault a recording heard at `at`. Silence a stop made enters the path
// behind all it holds (ring, converter, the device's buffer: the status's
// bufferingMs) and is heard once that has played, so the stop may lie up to
// that much earlier.
Item heard(std::string what, double at, double bufferingMs, bool timing);

// The layer's underruns and late answers in [start, end] (soundlib's event
// log), as timing faults; and one item more where more events were recorded
// since eventsBefore than the log keeps.
std::vector<Item> layerEvents(double start, double end, unsigned long long eventsBefore);
// The same from a stream's own log, for a stream the tests made themselves.
std::vector<Item> streamEvents(const soundlib::EventLog& log, double start, double end);

// Monotonic seconds (CLOCK_MONOTONIC), the clock of the witness and the layer.
double monotonicSeconds();

// What a recording of a counting ramp (one 32-bit count a frame) holds,
// from its first count on, against the ramp itself.
struct RampFault {
    std::string kind;
    size_t start;  // frames into the recording
    size_t end;
    bool timing;
    std::string describe(int rate) const;
};
struct RampAnalysis {
    std::vector<RampFault> faults;
    size_t first = 0;     // the first count
    size_t counted = 0;   // counts in order
};
RampAnalysis findRampFaults(const std::vector<uint32_t>& recording, size_t givesUpAfterFrames);

// When each frame of a recording was played: (frames read so far, monotonic
// seconds of the read) for each read of the recorder; a frame was played no
// later than the earliest read of the next half second that brought it.
double timeOfFrame(const std::vector<std::pair<size_t, double>>& reads, size_t frame, int rate);

} // namespace gate
