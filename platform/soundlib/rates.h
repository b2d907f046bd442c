// The rates the layer plays at, and how a backend picks its device's rate.
#pragma once

#include <vector>

namespace soundlib {

// Stream and device rates the layer takes, Hz: the range its rate
// converter serves, so a stream it accepts can play on every output type.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;

inline bool isPlayableRate(int rate) { return rate >= kMinRate && rate <= kMaxRate; }

// A backend's choice of device rate among those the device offers (and the
// one it prefers, 0 for none): Hz, 0 when none will do.
using RateChoice = int (*)(int streamRate, const std::vector<unsigned>& offered, unsigned preferred);

// The stream's rate whatever the device offers: its server converts, or
// it takes any rate (the null output).
int atStreamRate(int streamRate, const std::vector<unsigned>& offered, unsigned preferred);

// The stream's rate when offered, else the preferred rate, else the offered
// rate nearest the stream's, among those the layer converts to.
int chooseDeviceRate(int streamRate, const std::vector<unsigned>& offered, unsigned preferred);

} // namespace soundlib
