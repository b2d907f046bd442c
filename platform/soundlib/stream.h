// A user stream: the program's callback, the streamer that calls it, the
// reconnect thread that keeps it on a device, and the playbacks it plays into.
// It frees them only once all its threads have ended (abandon(), bounded_thread.h).
#pragma once

#include "audio/fsound.h"
#include "platform/soundlib/playback.h"
#include "platform/soundlib/streamer.h"

#include <functional>
#include <memory>

// The C surface's handle: every stream is one.
struct FSOUND_STREAM {
protected:
    FSOUND_STREAM() = default;
    ~FSOUND_STREAM() = default;
};

namespace soundlib {

class Stream final : public FSOUND_STREAM {
public:
    // Opens the output again by the deadline: a started playback, or none and why.
    using Reopen = std::function<Reopened(Deadline)>;

    // blockFrames per callback at streamRate. Allocates all the streamer
    // uses; null when memory runs out.
    static std::unique_ptr<Stream> create(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate,
                                          uint32_t blockFrames);
    Stream(FSOUND_STREAMCALLBACK callback, void* userData, int streamRate, uint32_t blockFrames);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Control thread. Start the reconnect thread, the streamer (on its clock),
    // then `first`'s device by `deadline`; one that will not start is handed
    // over as lost, and `reopen` brings the stream back. FSOUND_NO_ERROR, or
    // the code of a failure, after which the stream does not play (and
    // `first` is closed).
    int play(std::unique_ptr<Playback> first, Reopen reopen, Deadline deadline);
    bool playing() const { return playing_; }

    // Control thread. End the reconnect thread and the streamer, each within
    // its bound, then close the device they leave. True when both threads have
    // ended: the stream may then be freed, or played again. False when one
    // would not: the stream must be abandoned, never freed.
    bool stop();

    // Any thread, the exit hook too: see Streamer::blockCallbacks.
    bool blockCallbacks(Deadline deadline) { return streamer_.blockCallbacks(deadline); }

    Streamer& streamer() { return streamer_; }
    const Streamer& streamer() const { return streamer_; }

    // The exit hook, run before the program's own exit functions (registered
    // earlier: its video shutdown among them): no callback of the playing
    // stream runs once it returns; then it stops the stream and closes the
    // devices once the library's lock is free. Installed by the first play.
    static void installExitHook();

private:
    // The reconnect thread. It sleeps until the streamer marks a device lost,
    // closes it, and opens one again, quietly, until one plays; the stream
    // plays on the clock meanwhile. Each turn is one attempt with one
    // deadline, and nothing grows per attempt.
    void reconnect();

    Streamer streamer_;
    Reopen reopen_;
    BoundedThread reconnector_;
    bool playing_ = false;
};

} // namespace soundlib
