// Shared set-up for the trace tests: two oscillators, a 32-bit window with a
// TraceScreen for it, and a reference walk of the trace.
#pragma once

#include <SDL.h>

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "display/surface.h"
#include "display/trace.h"

// Oscillator settings that decide the trace.
struct TraceSettings {
    float lfoFrequency = 1.0f;
    float oscAmplitude = 1.0f, lfoAmplitude = 1.0f;
    float oscPhaseOffset = 0.0f, lfoPhaseOffset = 0.0f;
};

// A walk on fresh oscillators: every point in order, and the end state.
struct ReferenceTrace {
    std::vector<std::pair<int, int>> points;  // column, row
    float oscFrequency, oscValue, lfoValue;

    explicit ReferenceTrace(const TraceSettings& settings = {})
    {
        Oscillator carrier(settings.oscAmplitude, 440.0f), modulator(settings.lfoAmplitude, settings.lfoFrequency);
        carrier.phaseOffset = settings.oscPhaseOffset;
        modulator.phaseOffset = settings.lfoPhaseOffset;
        walkTrace(carrier, modulator, [this](int column, int row) { points.emplace_back(column, row); });
        oscFrequency = carrier.frequency.load();
        oscValue = carrier.value;
        lfoValue = modulator.value;
    }

    std::set<std::pair<int, int>> pixels() const { return {points.begin(), points.end()}; }
};

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 480, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0);
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override { SDL_FreeSurface(window); }

    void draw() { trace.draw(window, carrier, modulator); }

    void apply(const TraceSettings& settings)
    {
        modulator.frequency = settings.lfoFrequency;
        carrier.amplitude = settings.oscAmplitude;
        modulator.amplitude = settings.lfoAmplitude;
        carrier.phaseOffset = settings.oscPhaseOffset;
        modulator.phaseOffset = settings.lfoPhaseOffset;
    }

    // The window's pixel memory, row padding included.
    std::vector<Uint8> picture() const
    {
        const auto* first = static_cast<const Uint8*>(window->pixels);
        return {first, first + static_cast<std::size_t>(window->pitch) * window->h};
    }

    // Expect the oscillators to be where a walk of `reference` leaves them,
    // with the phases they had before the trace.
    void expectEndState(const ReferenceTrace& reference, float oscPhase, float lfoPhase) const
    {
        EXPECT_EQ(floatBits(carrier.phase), floatBits(oscPhase));
        EXPECT_EQ(floatBits(modulator.phase), floatBits(lfoPhase));
        EXPECT_EQ(floatBits(carrier.frequency.load()), floatBits(reference.oscFrequency));
        EXPECT_EQ(floatBits(carrier.value), floatBits(reference.oscValue));
        EXPECT_EQ(floatBits(modulator.value), floatBits(reference.lfoValue));
    }

    Oscillator carrier{1.0f, 440.0f}, modulator{1.0f, 1.0f};
    SDL_Surface* window = nullptr;
    TraceScreen trace;
};
