#include "platform/soundlib/rate_converter.h"

#include "platform/soundlib/rates.h"

#include <soxr.h>

#include <cmath>
#include <vector>

namespace soundlib {

// Blocks of silence run through a new converter: they grow its internal
// buffers to their working size and show how much it holds back.
constexpr int kWarmUpBlocks = 24;
constexpr uint32_t kWarmUpBlockFrames = 512;

std::unique_ptr<RateConverter> RateConverter::create(int inRate, int outRate)
{
    if (!isPlayableRate(inRate) || !isPlayableRate(outRate)) return nullptr;
    // 16-bit precision is that of the stream itself. soxr's low-quality recipe
    // is its 16-bit one that streams through a short polyphase filter: under
    // 1 ms of delay where its higher recipes hold 10-20 ms in FFT blocks, and
    // its images and aliases stay 100 dB below the signal. Its wider roll-off
    // (-3 dB near 18 kHz at 44.1 kHz) is far above anything the tone holds.
    // Small FFT sizes keep the downsampling recipes' blocks short too.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags = SOXR_NO_DITHER;  // the same input gives the same output
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no worker threads
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 10;
    soxr_error_t error = nullptr;
    std::unique_ptr<RateConverter> converter(new RateConverter);
    converter->soxr_ = soxr_create(inRate, outRate, 2, &error, &io, &quality, &runtime);
    if (!converter->soxr_ || error) return nullptr;
    converter->ratio_ = static_cast<double>(outRate) / inRate;

    std::vector<uint32_t> silence(kWarmUpBlockFrames, 0);
    std::vector<uint32_t> out(converter->maxOutputFrames(kWarmUpBlockFrames));
    uint64_t in = 0, produced = 0;
    double held = 0;
    for (int i = 0; i < kWarmUpBlocks; ++i) {
        uint32_t made = 0;
        if (!converter->process(silence.data(), kWarmUpBlockFrames, out.data(), &made)) return nullptr;
        produced += made;
        in += kWarmUpBlockFrames;
        // The first blocks fill the filter; the steady cycle comes after.
        if (i >= kWarmUpBlocks / 2) held = std::fmax(held, static_cast<double>(in) * converter->ratio_ - static_cast<double>(produced));
    }
    converter->delayFrames_ = static_cast<uint32_t>(std::ceil(held));
    return converter;
}

RateConverter::~RateConverter()
{
    if (soxr_) soxr_delete(soxr_);
}

uint32_t RateConverter::maxOutputFrames(uint32_t inFrames) const
{
    // What the input is worth plus all the filter may still hold.
    return static_cast<uint32_t>(std::ceil((inFrames + 4096) * ratio_)) + 16;
}

bool RateConverter::process(const uint32_t* in, uint32_t inFrames, uint32_t* out, uint32_t* made)
{
    size_t used = 0, output = 0;
    const soxr_error_t error = soxr_process(soxr_, in, inFrames, &used, out, maxOutputFrames(inFrames), &output);
    *made = static_cast<uint32_t>(output);
    return !error && used == inFrames;
}

} // namespace soundlib
