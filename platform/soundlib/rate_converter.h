// Fixed-ratio sample-rate conversion of 16-bit stereo frames, for a device
// that runs at another rate than the stream (JACK at 48 kHz, an ALSA device
// that refuses 44.1 kHz). Built on libsoxr.
#pragma once

#include <cstdint>
#include <memory>

struct soxr;

namespace soundlib {

class RateConverter {
public:
    // A converter from inRate to outRate Hz; null when either is out of the
    // layer's range or the library refuses the pair. Never on the audio path.
    static std::unique_ptr<RateConverter> create(int inRate, int outRate);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // Most output frames one call with inFrames input frames can return.
    uint32_t maxOutputFrames(uint32_t inFrames) const;

    // Convert all of `in` (left/right int16 frames); writes what the filter
    // lets out so far to `out` (room for maxOutputFrames), *made frames. False
    // when frames were lost: the converter is then of no more use. After the
    // first calls it allocates nothing.
    bool process(const uint32_t* in, uint32_t inFrames, uint32_t* out, uint32_t* made);

    // Output frames the converter holds back at most, once warmed up: the
    // delay it adds, counted in the buffering budget.
    uint32_t delayFrames() const { return delayFrames_; }

private:
    RateConverter() = default;

    soxr* soxr_ = nullptr;
    double ratio_ = 1;
    uint32_t delayFrames_ = 0;
};

} // namespace soundlib
