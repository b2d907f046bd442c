// The Linux audio behind the output types: device lists and opening a
// device on PulseAudio (libpulse), ALSA (RtAudio), JACK (libjack) or the
// null output. Every probe and open is quiet: nothing reaches the terminal,
// and no server is ever started.
#pragma once

#include "audio/fsound.h"
#include "platform/soundlib/device.h"

#include <memory>
#include <string>
#include <vector>

namespace soundlib {

bool isKnownOutput(int outputType);

struct Driver {
    std::string name;  // as the menu shows it
    std::string id;    // how the backend finds it again (sink, ALSA or JACK client name)
};

// The output devices of a backend, the default one first; empty when the
// backend can't be reached (no server).
std::vector<Driver> probeDrivers(int outputType);

// What the stream asks of a device.
struct OpenRequest {
    int streamRate;        // Hz of the program's stream
    uint32_t blockFrames;  // frames per callback, at the stream's rate
    int budgetMs;          // most the layer and the backend may buffer together
};

// Open the device `driver.id` on `outputType`, found again by id among the
// backend's devices now; when it is gone, the backend's default device if
// `orDefault`, else a failure. The device runs at the stream's rate when it
// can, else at a rate of its own the layer converts to. Null on failure,
// with *error set to FSOUND_ERROR_OPENING_DEVICE, _DEVICE_BUSY or
// _FORMAT_REFUSED. Control or reconnect thread.
std::unique_ptr<Device> openDevice(int outputType, const Driver& driver, bool orDefault,
                                   const OpenRequest& request, int* error);

// The error code for the text of a failed open: a busy device 4, a rate,
// format or channel count it refuses 6, anything else 3.
int openErrorCode(const std::string& text);

// Silence ALSA's, JACK's and the C++ error stream's printers and keep libjack
// from starting a server; done once, before any probe.
void quietBackends();

// Per backend (backends.cpp dispatches to these).
std::vector<Driver> probePulse();
std::vector<Driver> probeAlsa();
std::vector<Driver> probeJack();
std::unique_ptr<Device> openPulse(const Driver* driver, const OpenRequest& request, int* error);
std::unique_ptr<Device> openAlsa(const Driver* driver, const OpenRequest& request, int* error);
std::unique_ptr<Device> openJack(const Driver* driver, const OpenRequest& request, int* error);
std::unique_ptr<Device> openNull(const OpenRequest& request, int* error);

// The rate a device should run at: the stream's when it offers it, else its
// own preferred rate, else the offered rate nearest the stream's, among those
// the layer converts to; 0 when there is none.
int chooseDeviceRate(int streamRate, const std::vector<unsigned>& offered, unsigned preferred);

} // namespace soundlib
