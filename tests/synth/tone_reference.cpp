// The program's tone from its start (carrier at 440 Hz, modulator at 1 Hz,
// no key pressed), as raw 16-bit little-endian stereo frames on standard
// output: what a recording of the playing program must hold, frame for
// frame, for the end-to-end tests.
// Usage: tone_reference FRAMES
#include "synth/tone.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: tone_reference FRAMES\n", stderr);
        return 2;
    }
    long long left = std::atoll(argv[1]);
    Oscillator osc(1.0f, 440.0f);
    Oscillator lfo(1.0f, 1.0f);
    std::vector<unsigned char> block(44100 * bytesPerFrame);
    while (left > 0) {
        const long long frames = left < 44100 ? left : 44100;
        const int bytes = static_cast<int>(frames) * bytesPerFrame;
        fillBlock(block.data(), bytes, osc, lfo);
        if (std::fwrite(block.data(), 1, static_cast<size_t>(bytes), stdout) != static_cast<size_t>(bytes)) return 1;
        left -= frames;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
