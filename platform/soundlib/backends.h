// The Linux audio behind the output types, one table entry per backend. Every
// probe and open is quiet (nothing reaches the terminal, no server is started)
// and ends by its attempt's deadline.
#pragma once

#include "platform/soundlib/bounded_thread.h"
#include "platform/soundlib/buffering.h"
#include "platform/soundlib/device.h"
#include "platform/soundlib/playback.h"
#include "platform/soundlib/rates.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soundlib {

struct Driver {
    std::string name;  // as the menu shows it
    std::string id;    // how the backend finds it again (sink, ALSA device or JACK client name)
};

// What the stream asks of a device.
struct OpenRequest {
    int streamRate;              // Hz of the program's stream
    uint32_t blockFrames;        // the request's frames per callback, at the stream's rate
    BufferingRequest buffering;  // the output type's
    RateChoice deviceRate;       // the backend's choice among the rates a device offers
};

struct Backend {
    const char* name;  // as the status names it: "pulseaudio", "pipewire", "alsa", "jack", "null"
    // Whether the backend's server serves now, for an output type another
    // backend serves otherwise; null for one that serves whenever asked.
    bool (*serves)(Deadline deadline);
    // The output devices, the default first; empty when the backend can't
    // be reached, or did not list them all by `deadline`.
    std::vector<Driver> (*probe)(Deadline deadline);
    // Open `driver`, one of probe()'s, at the rate request.deviceRate picks.
    // Null on failure, with *error set to FSOUND_ERROR_OPENING_DEVICE,
    // _DEVICE_BUSY or _FORMAT_REFUSED, and what it made closed.
    std::unique_ptr<Device> (*open)(const Driver& driver, const OpenRequest& request, Deadline deadline,
                                    int* error);
    BufferingRequest buffering;
    RateChoice deviceRate;
    // A chosen device that is gone is opened by its name all the same when
    // the stream is opened again: the server plays the stream elsewhere
    // meanwhile and moves it back when the device returns.
    bool opensAbsentDevice;
    // The devices are read from configuration, listed whether or not what
    // plays them is there (ALSA's, a sound server behind its default): a
    // device that would not open is taken as its server not answering.
    bool listsFromConfiguration;
};

// The backends, each defined in its own file.
extern const Backend kPulseBackend;
extern const Backend kPipeWireBackend;
extern const Backend kAlsaBackend;
extern const Backend kJackBackend;
extern const Backend kNullBackend;

bool isKnownOutput(int outputType);

// The backend that serves `outputType` now: the first of its backends whose
// server answers by `deadline`; null for an unknown output type. The stream
// keeps it for good.
const Backend* resolveBackend(int outputType, Deadline deadline);

// Open the device `driver.id`, found again among the backend's devices now;
// when it is gone, the backend's default if `orDefault`, else a failure.
// Null on failure with *error set as Backend::open says, and *answered
// (when given) false if the backend listed no device at all, or one that
// lists from configuration would not open it: its server did not answer. Control or reconnect thread, by the attempt's deadline.
std::unique_ptr<Device> openDevice(const Backend& backend, const Driver& driver, bool orDefault, int streamRate,
                                   Deadline deadline, int* error, bool* answered = nullptr);

// Backend::open for a device that its connect(driver, request, deadline) makes
// in place: one that fails half-way is closed with what it made.
template <typename T>
std::unique_ptr<Device> openConnected(const Driver& driver, const OpenRequest& request, Deadline deadline, int*)
{
    auto device = std::make_unique<T>();
    if (device->connect(driver, request, deadline)) return device;
    closeOrAbandon(std::unique_ptr<Device>(std::move(device)));
    return nullptr;
}

// Backend::open for a backend whose library waits for its server without a
// bound: T::open(driver, request, error) as one of calls()'s. A device opened
// after the deadline is freed on the helper, and its destructor closes it.
std::unique_ptr<Device> openBy(UnboundedCalls& calls, Deadline deadline,
                               std::function<std::unique_ptr<Device>(int* error)> open, int* error);
template <typename T, UnboundedCalls& (*calls)()>
std::unique_ptr<Device> openBy(const Driver& driver, const OpenRequest& request, Deadline deadline, int* error)
{
    return openBy(calls(), deadline, [driver, request](int* e) { return T::open(driver, request, e); }, error);
}

// `devices` with the one whose id is defaultId first, the others in order.
std::vector<Driver> defaultFirst(const std::vector<Driver>& devices, const std::string& defaultId);

// The PulseAudio server's name for itself; empty when none answers by `deadline`.
std::string pulseServerName(Deadline deadline);

// The layer's process-wide effects, once, before any probe.
void quietLibraries();

} // namespace soundlib
