// The table of output types and the backends that serve them.
#include "platform/soundlib/backends.h"

#include "audio/fsound.h"

#include <algorithm>

namespace soundlib {

namespace {

// Each output type and its backends in order of preference: the first whose
// server answers (or that needs none) serves it.
struct OutputType {
    int type;
    // A slot left out of an entry is null, which ends the search in resolveBackend().
    const Backend* backends[2];
};

const OutputType kOutputTypes[] = {
    {FSOUND_OUTPUT_NULL, {&kNullBackend}},
    {FSOUND_OUTPUT_ALSA, {&kAlsaBackend}},
    {FSOUND_OUTPUT_PULSEAUDIO, {&kPipeWireBackend, &kPulseBackend}},
    {FSOUND_OUTPUT_ALSA_TOO, {&kAlsaBackend}},
    {FSOUND_OUTPUT_JACK, {&kJackBackend}},
};

const OutputType* find(int outputType)
{
    for (const OutputType& entry : kOutputTypes)
        if (entry.type == outputType) return &entry;
    return nullptr;
}

} // namespace

bool isKnownOutput(int outputType) { return find(outputType) != nullptr; }

// Null only for an unknown type. When no server answers, the last backend listed is still
// returned: for FSOUND_OUTPUT_PULSEAUDIO, kPulseBackend follows a kPipeWireBackend whose serves()
// said no, whatever its own says.
const Backend* resolveBackend(int outputType, Deadline deadline)
{
    const OutputType* entry = find(outputType);
    if (!entry) return nullptr;
    quietLibraries();
    const Backend* chosen = nullptr;
    for (const Backend* backend : entry->backends) {
        if (!backend) break;
        // Set before asking, so that the last candidate stands even if it does not answer.
        chosen = backend;
        if (!backend->serves || backend->serves(deadline)) break;
    }
    return chosen;
}

// Two passes keep the given order among the others: a, b, c with default c gives c, a, b. An id
// that matches nothing leaves the list as it was.
std::vector<Driver> defaultFirst(const std::vector<Driver>& devices, const std::string& defaultId)
{
    std::vector<Driver> ordered;
    for (const Driver& device : devices)
        if (device.id == defaultId) ordered.push_back(device);
    for (const Driver& device : devices)
        if (device.id != defaultId) ordered.push_back(device);
    return ordered;
}

std::unique_ptr<Device> openBy(UnboundedCalls& calls, Deadline deadline,
                               std::function<std::unique_ptr<Device>(int* error)> open, int* error)
{
    // Shared by both callables and this function, so a call that finishes after we gave up still
    // writes to live memory.
    struct Opened {
        std::unique_ptr<Device> device;
        int error = FSOUND_ERROR_OPENING_DEVICE;
    };
    auto opened = std::make_shared<Opened>();
    // On giving up, *error stays as the caller set it; openDevice() presets it for this. A device
    // that opens too late is dropped by the second callable.
    if (!calls.run(
            deadline, [opened, open = std::move(open)] { opened->device = open(&opened->error); },
            [opened] { opened->device.reset(); }))
        return nullptr;
    *error = opened->error;
    return std::move(opened->device);
}

std::unique_ptr<Device> openDevice(const Backend& backend, const Driver& driver, bool orDefault, int streamRate,
                                   Deadline deadline, int* error, bool* answered)
{
    quietLibraries();
    *error = FSOUND_ERROR_OPENING_DEVICE;
    const std::vector<Driver> now = backend.probe(deadline);
    if (answered) *answered = !now.empty();
    auto found = std::find_if(now.begin(), now.end(), [&](const Driver& d) { return d.id == driver.id; });
    // An empty list fails even with orDefault, which also keeps now.front() below valid.
    if (found == now.end() && (!orDefault || now.empty())) return nullptr;
    // A missing device is either tried anyway, as the caller named it, or replaced by the first
    // one listed.
    const Driver& chosen = found != now.end() ? *found : backend.opensAbsentDevice ? driver : now.front();
    const OpenRequest request{streamRate, requestBlockFrames(backend.buffering, streamRate), backend.buffering,
                              backend.deviceRate};
    std::unique_ptr<Device> device = backend.open(chosen, request, deadline, error);
    // A list read from configuration can be filled with no server running, so a failed open
    // withdraws the answer.
    if (answered && !device && backend.listsFromConfiguration) *answered = false;
    return device;
}

} // namespace soundlib
