// How playbacks change hands between the streamer and the threads that open
// and close devices (the control thread when the stream starts, the
// reconnect thread after). One state, one playback at a time:
//
//   state     the playback               moved on by                 to
//   kEmpty    none                       offer (control, reconnect)  kOffered
//                                        offerLost (control)         kLost
//   kOffered  started, not yet played    adopt (streamer)            kInUse
//   kInUse    the one the streamer plays markLost (streamer)         kLost
//   kLost     failed or stalled, silent  removeLost (reconnect)      kEmpty
//
// The playback belongs to the hand-over throughout and passes with the state
// (release, acquire), so the streamer, which looks at it every turn, takes no
// lock. Entering kLost wakes the reconnect thread.
#pragma once

#include "platform/soundlib/playback.h"
#include "platform/soundlib/wakeup.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace soundlib {

class Handover {
public:
    enum class State : uint8_t { kEmpty, kOffered, kInUse, kLost };

    State state() const { return state_.load(std::memory_order_acquire); }
    bool empty() const { return state() == State::kEmpty; }

    // Control or reconnect thread, while empty(): a started playback.
    void offer(std::unique_ptr<Playback> playback)
    {
        playback_ = std::move(playback);
        state_.store(State::kOffered, std::memory_order_release);
    }
    // Control thread, while empty(): a playback whose device would not start,
    // for the reconnect thread to close and replace.
    void offerLost(std::unique_ptr<Playback> playback)
    {
        playback_ = std::move(playback);
        markLost();
    }

    // Streamer: the playback on offer, now in use; null when none is.
    Playback* adopt()
    {
        if (state() != State::kOffered) return nullptr;
        state_.store(State::kInUse, std::memory_order_relaxed);  // the streamer's own move
        return playback_.get();
    }
    // Streamer: the playback in use has failed or stalled; its device plays
    // silence from here on and never reads the ring again.
    void markLost()
    {
        playback_->phase.store(Playback::Phase::kLost, std::memory_order_release);
        state_.store(State::kLost, std::memory_order_release);
        lost_.wake();
    }

    // Reconnect thread: the lost playback, to close and free; null if none.
    std::unique_ptr<Playback> removeLost()
    {
        if (state() != State::kLost) return nullptr;
        std::unique_ptr<Playback> lost = std::move(playback_);
        state_.store(State::kEmpty, std::memory_order_release);
        return lost;
    }
    // The reconnect thread sleeps on this until a playback is lost.
    Wakeup& lostSignal() { return lost_; }

    // Once the streamer and the reconnect thread have ended: whatever playback
    // is held, in any state, for closing.
    std::unique_ptr<Playback> removeAny()
    {
        state_.store(State::kEmpty, std::memory_order_relaxed);
        return std::move(playback_);
    }

private:
    std::atomic<State> state_{State::kEmpty};
    std::unique_ptr<Playback> playback_;  // owned with the state, as above
    Wakeup lost_;
};

} // namespace soundlib
