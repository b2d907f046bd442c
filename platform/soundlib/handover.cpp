/*
 * Passes one playback at a time between threads: playback_ is written before the state is
 * released, and read only after the state has been acquired.
 */
#include "platform/soundlib/handover.h"

namespace soundlib {

void Handover::offer(std::unique_ptr<Playback> playback)
{
    playback_ = std::move(playback);
    state_.store(State::kOffered, std::memory_order_release);
}

void Handover::offerLost(std::unique_ptr<Playback> playback)
{
    playback_ = std::move(playback);
    markLost();
}

Playback* Handover::adopt()
{
    if (state() != State::kOffered) return nullptr;
    state_.store(State::kInUse, std::memory_order_relaxed);  // the streamer's own move
    return playback_.get();
}

void Handover::markLost()
{
    // The phase goes first: once kLost is visible, the reconnect thread may take the playback and
    // free it, so it must not be touched after that store.
    playback_->phase.store(Playback::Phase::kLost, std::memory_order_release);
    state_.store(State::kLost, std::memory_order_release);
    lost_.wake();
}

std::unique_ptr<Playback> Handover::removeLost()
{
    if (state() != State::kLost) return nullptr;
    // Moved out before kEmpty is published, since an offer may then write playback_ at once.
    std::unique_ptr<Playback> lost = std::move(playback_);
    state_.store(State::kEmpty, std::memory_order_release);
    return lost;
}

std::unique_ptr<Playback> Handover::removeAny()
{
    state_.store(State::kEmpty, std::memory_order_relaxed);
    return std::move(playback_);
}

} // namespace soundlib
