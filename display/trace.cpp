/*
 * Draws the trace on a surface, or skips the work when the surface already holds it. draw compares
 * the current settings and surface with those of the last complete picture; on a match it just
 * puts the saved end values back into the oscillators. Otherwise it clears, walks and plots, then
 * records what the next call needs.
 */
#include "display/trace.h"

#include "display/surface.h"

namespace {

// The trace colour on a surface: the word 0x00FFFFFF on 4 bytes per pixel
// (white wherever red, green and blue fill the low three bytes), SDL's own
// white at 1, 2 and 3 bytes per pixel.
Uint32 traceColour(SDL_PixelFormat* format)
{
    return format->BytesPerPixel == 4 ? 0x00FFFFFF : SDL_MapRGB(format, 0xFF, 0xFF, 0xFF);
}

}  // namespace

TraceScreen::Settings TraceScreen::settingsOf(float lfoHz, const Oscillator& carrier, const Oscillator& modulator)
{
    return {floatBits(lfoHz), floatBits(carrier.amplitude), floatBits(modulator.amplitude),
            floatBits(carrier.phaseOffset), floatBits(modulator.phaseOffset)};
}

bool TraceScreen::shows(const SDL_Surface* surface, const Settings& settings) const
{
    // shown_ is set only after plotting on a real surface, so a null one fails the pointer
    // comparison before it is dereferenced.
    return shown_ && surface == surface_ && surface->pixels == pixels_ && surface->w == w_ &&
           surface->h == h_ && surface->pitch == pitch_ && settings == settings_;
}

void TraceScreen::draw(SDL_Surface* surface, Oscillator& carrier, Oscillator& modulator)
{
    if (shows(surface, settingsOf(modulator.frequency.load(std::memory_order_relaxed), carrier, modulator))) {
        carrier.frequency.store(carrierFrequency_, std::memory_order_relaxed);
        carrier.value = carrierValue_;
        modulator.value = modulatorValue_;
        return;
    }

    const bool cleared = clearSurface(surface);
    const bool mustLock = surface != nullptr && SDL_MUSTLOCK(surface);
    // clearSurface has already released its own lock, so plotting takes a second one.
    const bool locked = mustLock && SDL_LockSurface(surface) == 0;
    const bool plots = surface != nullptr && (locked || !mustLock) && surface->pixels != nullptr;
    TraceRun run;
    if (plots) {
        const Uint32 colour = traceColour(surface->format);
        run = walkTrace(carrier, modulator, [=](int x, int y) { putPixel(surface, x, y, colour); });
    } else {
        // Without a surface to plot on, the walk still runs because the oscillators must end in
        // the same state.
        run = walkTrace(carrier, modulator, [](int, int) {});
    }
    if (locked)
        SDL_UnlockSurface(surface);
    shown_ = cleared && plots && run.steady;
    if (!shown_)
        return;  // the next call draws again
    // Uses the frequency the walk started with: a fresh load could label this picture with a later
    // setting.
    settings_ = settingsOf(run.lfoFrequency, carrier, modulator);
    carrierFrequency_ = carrierFrequency(modulator.value);  // the walk's last store
    carrierValue_ = carrier.value;
    modulatorValue_ = modulator.value;
    surface_ = surface;
    pixels_ = surface->pixels;
    w_ = surface->w;
    h_ = surface->h;
    pitch_ = surface->pitch;
}
