#include "platform/soundlib/stream.h"

#include "platform/soundlib/exit_hook.h"

#include <new>

namespace soundlib {

std::unique_ptr<Stream> Stream::create(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
                                       uint32_t blockFrames)
{
    try {
        return std::make_unique<Stream>(callback, userData, streamRate, blockFrames);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Stream::Stream(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate, uint32_t blockFrames)
    : streamer_(this, callback, userData, streamRate, blockFrames)
{
}

int Stream::play(std::unique_ptr<Playback> first, Reconnector::Reopen reopen, Deadline deadline)
{
    // A thread left by a play that failed to stop is still running.
    if (reconnector_) {
        closeOrAbandon(std::move(first));
        return FSOUND_ERROR_STARTING_PLAYBACK;
    }
    try {
        reconnector_ = std::make_unique<Reconnector>(streamer_.handover(), std::move(reopen));
    } catch (const std::bad_alloc&) {
        closeOrAbandon(std::move(first));
        return FSOUND_ERROR_OUT_OF_MEMORY;
    }
    // The reconnect thread first: it sleeps until a device is lost.
    watchAtExit(this);
    if (!reconnector_->start() || !streamer_.start()) {
        stop();
        closeOrAbandon(std::move(first));
        return FSOUND_ERROR_STARTING_PLAYBACK;
    }
    Playback& playback = *first;
    if (playback.device->start(playback, deadline))
        streamer_.handover().offer(std::move(first));
    else
        streamer_.handover().offerLost(std::move(first));
    playing_ = true;
    return FSOUND_NO_ERROR;
}

bool Stream::stop()
{
    const bool reconnectorEnded = !reconnector_ || reconnector_->stop();
    const bool streamerEnded = streamer_.stop();
    if (streamerEnded) forgetAtExit(this);
    if (!reconnectorEnded || !streamerEnded) return false;
    reconnector_.reset();
    playing_ = false;
    if (std::unique_ptr<Playback> held = streamer_.handover().removeAny()) closeOrAbandon(std::move(held));
    return true;
}

} // namespace soundlib
