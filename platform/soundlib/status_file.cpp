#include "platform/soundlib/status_file.h"

#include "platform/soundlib/soundlib_extras.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace soundlib {

namespace {

void writeStatus(const std::string& path)
{
    SoundlibStatus s{};
    soundlib_GetStatus(&s);
    const std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f,
                 "outputType=%d\nplaying=%d\nsampleRate=%d\ndeviceRate=%d\nblockFrames=%d\n"
                 "ringLeadFrames=%d\nconverterDelayFrames=%d\nbackendFrames=%d\nbufferingMs=%.2f\n"
                 "callbacks=%llu\nframesRendered=%llu\nframesDelivered=%llu\nunderruns=%llu\n"
                 "underrunFrames=%llu\ndeviceUnderflows=%llu\ndevicesOpened=%llu\nclockFallback=%d\n",
                 s.outputType, s.playing, s.sampleRate, s.deviceRate, s.blockFrames, s.ringLeadFrames,
                 s.converterDelayFrames, s.backendFrames, s.bufferingMs, s.callbacks, s.framesRendered,
                 s.framesDelivered, s.underruns, s.underrunFrames, s.deviceUnderflows, s.devicesOpened,
                 s.clockFallback);
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());  // readers never see half a file
}

}  // namespace

void startStatusFile()
{
    static bool started = false;
    const char* path = std::getenv("FMSCOPE_SOUNDLIB_STATUS");
    if (started || !path || !*path)
        return;
    try {
        std::thread([file = std::string(path)] {
            pthread_setname_np(pthread_self(), "fmscope-status");
            for (;;) {
                writeStatus(file);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }).detach();
        started = true;
    } catch (const std::system_error&) {
        // Diagnostics only: the stream plays without them.
    }
}

}  // namespace soundlib
