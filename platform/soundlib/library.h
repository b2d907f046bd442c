// The library's state between the C calls (fsound.cpp), which check their
// arguments and call these under the library's lock.
#pragma once

#include "audio/fsound.h"
#include "platform/soundlib/backends.h"
#include "platform/soundlib/playback.h"
#include "platform/soundlib/soundlib_extras.h"
#include "platform/soundlib/stream.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace soundlib {

// What the library holds between the calls, as a freshly loaded one holds it.
struct LibraryState {
    int output = FSOUND_OUTPUT_PULSEAUDIO;
    int driver = 0;
    bool initialised = false;
    int rate = 0;
    int maxChannels = 0;

    // Per output type, probed once: the backend that serves it and its
    // devices, whose names stay in place until shutdown.
    struct Probed {
        const Backend* backend;
        std::vector<Driver> drivers;
    };
    std::map<int, Probed> probed;

    // Chosen and opened by init; the device goes to the stream that plays.
    const Backend* backend = nullptr;
    Driver chosen;
    OpenedDevice opened;

    std::vector<std::unique_ptr<Stream>> streams;
    Stream* playing = nullptr;
    int channel = 0;  // the playing stream's
};

struct Library : LibraryState {
    // Held by every C call but FSOUND_GetVersion and FSOUND_GetError, and
    // by the exit hook once it has it.
    std::mutex mutex;
    std::atomic<int> lastError{FSOUND_NO_ERROR};

    const Probed& probe(int outputType);
    // Open the output's chosen driver for a stream at streamRate: FSOUND_NO_ERROR or a code.
    int openChosen(int streamRate);
    // Frames per callback for a stream of lengthFrames at the rate in force.
    uint32_t blockFor(uint32_t lengthFrames) const;
    // Play `stream` on the device init opened: FSOUND_NO_ERROR or a code.
    int play(Stream& stream);
    // Stop the playing stream and close init's device; false if a thread would not stop.
    bool stopAll();
    // Close the device init opened, if no stream has taken it.
    void closeOpened();
    // Back to a freshly loaded library's state; streams that would not stop are abandoned.
    void reset();
    void status(SoundlibStatus* status) const;
    // The playing (or last) stream's newest events; how many were copied.
    size_t events(SoundlibEvent* out, size_t most) const;
};

// Never destroyed: the layer's threads may still run while the process exits.
Library& library();

} // namespace soundlib
