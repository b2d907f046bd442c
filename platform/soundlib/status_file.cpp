#include "platform/soundlib/status_file.h"

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/realtime.h"
#include "platform/soundlib/soundlib_extras.h"
#include "platform/soundlib/timeouts.h"
#include "platform/soundlib/wakeup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace soundlib {

namespace {

// The events as "<kind> <monotonic seconds> <frames>", separated by "; ".
void writeEvents(std::FILE* f)
{
    static const char* const kNames[] = {"", "underrun", "late-answer", "underflow"};
    SoundlibEvent events[64];
    const int n = soundlib_GetEvents(events, 64);
    std::fputs("events=", f);
    for (int i = 0; i < n; ++i) {
        const int kind = events[i].kind >= 1 && events[i].kind <= 3 ? events[i].kind : 0;
        std::fprintf(f, "%s%s %.6f %llu", i ? "; " : "", kNames[kind], events[i].seconds, events[i].frames);
    }
    std::fputs("\n", f);
}

void writeStatus(const std::string& path)
{
    SoundlibStatus s{};
    soundlib_GetStatus(&s);
    const std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "outputType=%d\nplaying=%d\nsampleRate=%d\ndeviceRate=%d\nblockFrames=%d\n"
                 "ringLeadFrames=%d\nconverterDelayFrames=%d\nbackendFrames=%d\nbufferingMs=%.2f\nmarginMs=%.2f\n"
                 "slackMs=%.2f\n"
                 "callbacks=%llu\nframesRendered=%llu\nframesDelivered=%llu\nunderruns=%llu\n"
                 "underrunFrames=%llu\ndeviceUnderflows=%llu\ndevicesOpened=%llu\nclockFallback=%d\nbackend=%s\n"
                 "eventsRecorded=%llu\n",
                 s.outputType, s.playing, s.sampleRate, s.deviceRate, s.blockFrames, s.ringLeadFrames,
                 s.converterDelayFrames, s.backendFrames, s.bufferingMs, s.marginMs, s.slackMs, s.callbacks,
                 s.framesRendered, s.framesDelivered, s.underruns, s.underrunFrames, s.deviceUnderflows,
                 s.devicesOpened, s.clockFallback, s.backend, s.events);
    writeEvents(f);
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());  // readers never see half a file
}

// The reporter's thread and what wakes it to stop; never freed, so that the
// process's exit finds them alive whatever still runs.
struct Reporter {
    BoundedThread thread;
    Wakeup wake;
    bool running = false;  // control thread
};

Reporter& reporter()
{
    static Reporter* r = new Reporter;
    return *r;
}

} // namespace

void startStatusFile()
{
    Reporter& r = reporter();
    const char* path = std::getenv("FMSCOPE_SOUNDLIB_STATUS");
    if (r.running || !path || !*path) return;
    // Diagnostics only: the stream plays without them.
    r.running = r.thread.start("fmscope-status", [&r, file = std::string(path)] {
        while (!r.thread.stopRequested()) {
            writeStatus(file);
            r.wake.sleepUntil(monotonicNs() + kStatusPeriodMs * kNsPerMs);
        }
    });
}

void stopStatusFile()
{
    Reporter& r = reporter();
    if (!r.running) return;
    r.thread.requestStop();
    r.wake.wake();
    // One that would not stop stays as it is: it is not started twice.
    r.running = !r.thread.join(Deadline::in(kStatusStopMs));
}

} // namespace soundlib
