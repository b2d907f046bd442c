/*
 * Two interchangeable ways to pick a device's rate: one ignores the offer, the other searches it.
 */
#include "platform/soundlib/rates.h"

#include <algorithm>

namespace soundlib {

int atStreamRate(int streamRate, const std::vector<unsigned>&, unsigned) { return streamRate; }

int chooseDeviceRate(int streamRate, const std::vector<unsigned>& offered, unsigned preferred)
{
    // Compared while still unsigned, so a huge rate can't turn negative in the cast; a preferred 0
    // fails here too.
    const auto convertible = [](unsigned rate) { return rate <= static_cast<unsigned>(kMaxRate) &&
                                                        isPlayableRate(static_cast<int>(rate)); };
    const auto isOffered = [&offered](unsigned rate) {
        return std::find(offered.begin(), offered.end(), rate) != offered.end();
    };
    const unsigned stream = static_cast<unsigned>(streamRate);
    if (isOffered(stream)) return streamRate;
    if (convertible(preferred) && isOffered(preferred)) return static_cast<int>(preferred);
    unsigned best = 0;
    // Stream 44100, offered 32000 and 48000: distances 12100 and 3900, so 48000 wins; a tie keeps
    // the earlier.
    for (unsigned rate : offered) {
        const auto distance = [stream](unsigned r) { return r > stream ? r - stream : stream - r; };
        if (convertible(rate) && (best == 0 || distance(rate) < distance(best))) best = rate;
    }
    return static_cast<int>(best);
}

} // namespace soundlib
