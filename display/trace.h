// The waveform trace: the first 63,969 steps of the FM pair started from phase
// zero, one white point per step across 640 columns, around the zero line at
// row 240 (positive outputs lower down).
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "synth/tone.h"

// A float's bit pattern: frequencies are compared bit for bit.
inline std::uint32_t floatBits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The row of a carrier output: 240 + 100 * output, truncated, with the
// product rounded to float and the sum left in double; -1, off every surface,
// for an output no int row can hold (huge or not a number).
inline int traceRow(float output)
{
    const auto y = static_cast<float>(output * 100.0);
    const double row = y + 240.0;
    return row > -2147483649.0 && row < 2147483648.0 ? static_cast<int>(row) : -1;
}

// What a walk ran with: the lfo frequency it found, and whether every step
// kept it and the carrier frequency the step had just set (false when another
// thread wrote one meanwhile, so that the points may mix two frequencies).
struct TraceRun {
    float lfoFrequency;
    bool steady;
};

// Walk the trace: save both phases and set them to zero; per point take one
// FM-pair step and call plot(column, row); restore the phases bit for bit.
// The carrier's frequency and both values keep what the last point left.
// The position is a float stepped by 0.01 (a double constant, the sum
// rounded back to float) while it is below 640: 63,969 points, not 64,000.
template <typename Plot>
TraceRun walkTrace(Oscillator& carrier, Oscillator& modulator, Plot&& plot)
{
    const float carrierPhase = carrier.phase, modulatorPhase = modulator.phase;
    carrier.phase = modulator.phase = 0.0f;
    const float lfoHz = modulator.frequency.load(std::memory_order_relaxed);
    bool steady = true;
    for (float x = 0.0f; x < 640.0f; x = static_cast<float>(x + 0.01)) {
        stepFmPair(carrier, modulator);
        steady &= floatBits(modulator.frequency.load(std::memory_order_relaxed)) == floatBits(lfoHz) &&
                  floatBits(carrier.frequency.load(std::memory_order_relaxed)) ==
                      floatBits(carrierFrequency(modulator.output()));
        plot(static_cast<int>(x), traceRow(carrier.output()));
    }
    carrier.phase = carrierPhase;
    modulator.phase = modulatorPhase;
    return {lfoHz, steady};
}

// The trace on one surface, redrawn only when it changes. The picture and
// the state a walk leaves in the oscillators depend only on the lfo frequency
// and both oscillators' amplitudes and phase offsets; while those and the
// surface stay put, a redraw would store the bytes the surface already holds.
class TraceScreen {
public:
    // Make `surface` (may be null) show the trace and leave the oscillators
    // as a walk does: phases as found, the carrier's frequency and both values
    // as the last point sets them. On a change: clear (clearSurface), then
    // walk and plot straight into the surface, locked for the plot if it
    // needs the lock. The next call draws again after a lock that failed (no
    // clear, and no plot where the lock is needed) and after a walk another
    // thread disturbed. Assumes nothing else draws on the surface.
    // Stream thread: allocates nothing, takes no lock of its own.
    void draw(SDL_Surface* surface, Oscillator& carrier, Oscillator& modulator);

private:
    // lfo frequency, both amplitudes, both phase offsets, as bit patterns.
    using Settings = std::array<std::uint32_t, 5>;
    static Settings settingsOf(float lfoHz, const Oscillator& carrier, const Oscillator& modulator);
    bool shows(const SDL_Surface* surface, const Settings& settings) const;

    bool shown_ = false;  // the surface holds the whole picture of settings_
    Settings settings_{};
    const SDL_Surface* surface_ = nullptr;  // the surface, memory and layout drawn on
    const void* pixels_ = nullptr;
    int w_ = 0, h_ = 0, pitch_ = 0;
    float carrierFrequency_ = 0, carrierValue_ = 0, modulatorValue_ = 0;  // the walk's end state
};
