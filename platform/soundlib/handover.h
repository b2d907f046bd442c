// How playbacks change hands between the streamer and the threads that open
// and close devices (the control thread when the stream starts, the
// reconnect thread after). One state, one playback at a time:
//
//   state     the playback             moved on by                 to
//   kWanted   none                     offer (control, reconnect)  kOffered
//                                      handOverLost (control)      kLost
//   kOffered  started, not yet played  adopt (streamer)            kInUse
//   kInUse    the one the streamer     letGo (streamer)            kLost
//             plays into
//   kLost     failed or stalled; its   takeLost (reconnect)        kWanted
//             device plays silence
//
// Each state has one thread that may move it on; the playback belongs to the
// hand-over throughout, and passes with the state (release, acquire).
// Entering kLost wakes the reconnect thread. Once the streamer and the
// reconnect thread have ended, takeBack() empties it whatever the state.
#pragma once

#include "platform/soundlib/playback.h"
#include "platform/soundlib/wakeup.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace soundlib {

class Handover {
public:
    enum class State : uint8_t { kWanted, kOffered, kInUse, kLost };

    State state() const { return state_.load(std::memory_order_acquire); }
    bool wanted() const { return state() == State::kWanted; }

    // Control or reconnect thread, while wanted(): a started playback for
    // the streamer to play into from its next turn.
    void offer(std::unique_ptr<Playback> playback);
    // Control thread, while wanted(): a playback whose device would not
    // start (its server went away since it was opened), for the reconnect
    // thread to close and replace.
    void handOverLost(std::unique_ptr<Playback> playback);

    // Streamer: the playback on offer, now in use; null when none is.
    Playback* adopt();
    // Streamer: the playback in use has failed or stalled; its device plays
    // silence from here on.
    void letGo();

    // Reconnect thread: the playback let go of, to close and free; null
    // when there is none.
    std::unique_ptr<Playback> takeLost();
    // The reconnect thread sleeps on this until a playback is lost (or its
    // retry is due, or it is asked to stop).
    Wakeup& lostSignal() { return lost_; }

    // Once the streamer and the reconnect thread have ended: whatever
    // playback is held, in any state, for closing.
    std::unique_ptr<Playback> takeBack();

private:
    void enterLost();

    std::atomic<State> state_{State::kWanted};
    std::unique_ptr<Playback> playback_;  // owned with the state, as above
    Wakeup lost_;
};

} // namespace soundlib
