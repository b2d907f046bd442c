#include "platform/soundlib/backends.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

namespace soundlib {

namespace {

void silentAlsa(const char*, int, const char*, int, const char*, ...) {}
void silentJack(const char*) {}

bool contains(const std::string& text, const char* word)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

} // namespace

bool isKnownOutput(int outputType)
{
    switch (outputType) {
    case FSOUND_OUTPUT_NULL:
    case FSOUND_OUTPUT_ALSA:
    case FSOUND_OUTPUT_PULSEAUDIO:
    case FSOUND_OUTPUT_ALSA_TOO:
    case FSOUND_OUTPUT_JACK: return true;
    default: return false;
    }
}

int openErrorCode(const std::string& text)
{
    if (contains(text, "busy")) return FSOUND_ERROR_DEVICE_BUSY;
    if (contains(text, "sample rate") || contains(text, "format") || contains(text, "channel"))
        return FSOUND_ERROR_FORMAT_REFUSED;
    return FSOUND_ERROR_OPENING_DEVICE;
}

int chooseDeviceRate(int streamRate, const std::vector<unsigned>& offered, unsigned preferred)
{
    const auto convertible = [](unsigned rate) {
        return rate >= static_cast<unsigned>(RateConverter::kMinRate) &&
               rate <= static_cast<unsigned>(RateConverter::kMaxRate);
    };
    const unsigned stream = static_cast<unsigned>(streamRate);
    if (std::find(offered.begin(), offered.end(), stream) != offered.end()) return streamRate;
    if (convertible(preferred) && std::find(offered.begin(), offered.end(), preferred) != offered.end())
        return static_cast<int>(preferred);
    unsigned best = 0;
    for (unsigned rate : offered) {
        const auto distance = [stream](unsigned r) { return r > stream ? r - stream : stream - r; };
        if (convertible(rate) && (best == 0 || distance(rate) < distance(best))) best = rate;
    }
    return static_cast<int>(best);
}

void quietBackends()
{
    static bool done = false;
    if (done) return;
    done = true;
    snd_lib_error_set_handler(&silentAlsa);
    jack_set_error_function(&silentJack);
    jack_set_info_function(&silentJack);
    // A dialog that lists JACK ports must not start a JACK server.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // RtAudio writes some news straight to std::cerr, past its own warning
    // switch. The terminal is the program's and nothing of ours writes to
    // std::cerr, so it is muted for good, and with no unit-buffer flush and
    // no tied stream the write that remains is as short as it goes.
    std::cerr.rdbuf(nullptr);
    std::cerr.unsetf(std::ios::unitbuf);
    std::cerr.tie(nullptr);
}

std::vector<Driver> probeDrivers(int outputType)
{
    quietBackends();
    switch (outputType) {
    case FSOUND_OUTPUT_NULL: return {{"No sound (null output)", "null"}};
    case FSOUND_OUTPUT_PULSEAUDIO: return probePulse();
    case FSOUND_OUTPUT_ALSA:
    case FSOUND_OUTPUT_ALSA_TOO: return probeAlsa();
    case FSOUND_OUTPUT_JACK: return probeJack();
    default: return {};
    }
}

std::unique_ptr<Device> openDevice(int outputType, const Driver& driver, bool orDefault,
                                   const OpenRequest& request, int* error)
{
    quietBackends();
    *error = FSOUND_ERROR_OPENING_DEVICE;
    if (outputType == FSOUND_OUTPUT_NULL) return openNull(request, error);
    const std::vector<Driver> now = probeDrivers(outputType);
    auto found = std::find_if(now.begin(), now.end(), [&](const Driver& d) { return d.id == driver.id; });
    const Driver* chosen = found != now.end() ? &*found : nullptr;
    if (!chosen && (!orDefault || now.empty())) return nullptr;
    if (!chosen) chosen = &now.front();
    switch (outputType) {
    case FSOUND_OUTPUT_PULSEAUDIO: return openPulse(chosen, request, error);
    case FSOUND_OUTPUT_ALSA:
    case FSOUND_OUTPUT_ALSA_TOO: return openAlsa(chosen, request, error);
    case FSOUND_OUTPUT_JACK: return openJack(chosen, request, error);
    default: return nullptr;
    }
}

} // namespace soundlib
