// The sound library's C surface: each call checks its arguments, takes the
// library's lock and leaves the work to library.h. One control thread makes
// the calls; the status query may come from any thread.
#include "audio/fsound.h"

#include "platform/soundlib/library.h"
#include "platform/soundlib/rates.h"
#include "platform/soundlib/soundlib_extras.h"
#include "platform/soundlib/status_file.h"

#include <mutex>

namespace soundlib {
namespace {

constexpr float kVersion = 3.74f;
constexpr unsigned kModeRequired = FSOUND_MODE_16BIT | FSOUND_MODE_STEREO | FSOUND_MODE_SIGNED;
constexpr unsigned kModeKnown = kModeRequired | FSOUND_MODE_UNPLACED;
// The limit is in bytes: 16 MiB, which at 4 bytes a frame is 4194304 frames.
constexpr int kMaxStreamBytes = 16 << 20;
constexpr int kMaxChannels = 1024;

// Lets a refusal be a single return statement: the code goes to lastError and the caller's failure
// value comes back. No successful call here resets lastError, so it keeps the latest failure.
template <typename T> T fail(int code, T result)
{
    library().lastError.store(code, std::memory_order_relaxed);
    return result;
}

// For a caller that holds the lock. The index counts within the list of the output now selected,
// so the same number can be good for one output and out of range for another.
bool isDriverIndex(Library& l, int driver)
{
    return driver >= 0 && static_cast<size_t>(driver) < l.probe(l.output).drivers.size();
}

// Looks the handle up by address and never follows it, so a null, stale or foreign pointer yields
// null instead of being read. The caller holds the lock.
Stream* findStream(Library& l, FSOUND_STREAM* handle)
{
    for (const std::unique_ptr<Stream>& s : l.streams)
        if (static_cast<FSOUND_STREAM*>(s.get()) == handle) return s.get();
    return nullptr;
}

} // namespace
} // namespace soundlib

using namespace soundlib;

extern "C" {

float FSOUND_GetVersion(void) { return kVersion; }

fsound_bool FSOUND_SetOutput(int outputType)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    if (!isKnownOutput(outputType)) return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    // A driver index means something only within one output's list, so a change of output goes
    // back to driver 0. Naming the same output again keeps the driver chosen.
    if (outputType != l.output) l.driver = 0;
    l.output = outputType;
    return 1;
}

int FSOUND_GetOutput(void)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.output;
}

int FSOUND_GetNumDrivers(void)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    return static_cast<int>(l.probe(l.output).drivers.size());
}

const char* FSOUND_GetDriverName(int driver)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!isDriverIndex(l, driver)) return fail<const char*>(FSOUND_ERROR_BAD_ARGUMENT, nullptr);
    // The pointer leads into the stored name, not to a copy: the caller must not free it, and it
    // lasts only as long as that string does.
    return l.probe(l.output).drivers[static_cast<size_t>(driver)].name.c_str();
}

fsound_bool FSOUND_SetDriver(int driver)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    if (!isDriverIndex(l, driver)) return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    l.driver = driver;
    return 1;
}

fsound_bool FSOUND_Init(int mixRate, int maxChannels, unsigned int flags)
{
    (void)flags;  // no init option changes a single stereo stream
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.initialised) return fail<fsound_bool>(FSOUND_ERROR_ALREADY_INITIALISED, 0);
    // A maxChannels of 0 is accepted, and FSOUND_Stream_Play then applies no upper limit to the
    // channel.
    if (mixRate <= 0 || maxChannels < 0 || maxChannels > kMaxChannels)
        return fail<fsound_bool>(FSOUND_ERROR_BAD_ARGUMENT, 0);
    if (!isPlayableRate(mixRate)) return fail<fsound_bool>(FSOUND_ERROR_FORMAT_REFUSED, 0);
    const int error = l.openChosen(mixRate);
    if (error != FSOUND_NO_ERROR) return fail<fsound_bool>(error, 0);
    // Set only once the device has opened, so after a failed open initialised is still false and
    // another FSOUND_Init is not refused as a second one.
    l.rate = mixRate;
    l.maxChannels = maxChannels;
    l.initialised = true;
    return 1;
}

FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return fail<FSOUND_STREAM*>(FSOUND_ERROR_NOT_INITIALISED, nullptr);
    // length is in bytes, and a 16-bit stereo frame takes 4, so 4096 asks for 1024 frames. The
    // mode needs all the required bits and may add only FSOUND_MODE_UNPLACED; the rate must equal
    // the one given to FSOUND_Init.
    if (!callback || length < 4 || length % 4 != 0 || length > kMaxStreamBytes ||
        (mode & kModeRequired) != kModeRequired || (mode & ~kModeKnown) != 0 || sampleRate != l.rate)
        return fail<FSOUND_STREAM*>(FSOUND_ERROR_BAD_ARGUMENT, nullptr);
    std::unique_ptr<Stream> stream = Stream::create(callback, userData, l.rate, l.blockFor(static_cast<uint32_t>(length / 4)));
    if (!stream) return fail<FSOUND_STREAM*>(FSOUND_ERROR_OUT_OF_MEMORY, nullptr);
    // Growing the list can throw, and no exception may reach a C caller. The stream is freed on
    // that path.
    try {
        l.streams.push_back(std::move(stream));
    } catch (const std::bad_alloc&) {
        return fail<FSOUND_STREAM*>(FSOUND_ERROR_OUT_OF_MEMORY, nullptr);
    }
    // The list keeps ownership; the handle is a borrowed pointer that findStream later matches.
    return l.streams.back().get();
}

int FSOUND_Stream_Play(int channel, FSOUND_STREAM* handle)
{
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.initialised) return fail(FSOUND_ERROR_NOT_INITIALISED, -1);
    Stream* stream = findStream(l, handle);
    // -1 asks for any free channel.
    if (!stream || channel < -1 || (l.maxChannels > 0 && channel >= l.maxChannels))
        return fail(FSOUND_ERROR_BAD_ARGUMENT, -1);
    // Must come before the test of l.playing: playing a stream again succeeds with the channel it
    // has, where that test would refuse it.
    if (stream->playing()) return l.channel;
    if (l.playing) return fail(FSOUND_ERROR_NO_FREE_CHANNEL, -1);
    const int error = l.play(*stream);
    if (error != FSOUND_NO_ERROR) return fail(error, -1);
    // The channel is only a number to report back: -1 becomes 0, 5 stays 5.
    l.channel = channel < 0 ? 0 : channel;
    return l.channel;
}

// Takes no lock, so it does not wait for a call in progress, and reading the code does not clear
// it.
int FSOUND_GetError(void) { return library().lastError.load(std::memory_order_relaxed); }

int soundlib_GetStatus(SoundlibStatus* status)
{
    if (!status) return 0;
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.status(status);
    return 1;
}

int soundlib_GetEvents(SoundlibEvent* events, int most)
{
    if (!events || most <= 0) return 0;
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    return static_cast<int>(l.events(events, static_cast<size_t>(most)));
}

void soundlib_Shutdown(void)
{
    // First, without the lock: the reporter takes it.
    stopStatusFile();
    Library& l = library();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.reset();
}

} // extern "C"
