// The rate conversion a device at another rate gets: CPU per second of
// audio, the delay it adds, and how far below the signal its aliases and
// images stay, for the layer's converter (libsoxr) beside libsamplerate's
// sinc converters, the other well-kept library Debian has for the job.
//
// Counters: "cpu_s_per_audio_s" is process CPU seconds per second of
// 16-bit stereo audio converted from 44.1 kHz in the streamer's 551-frame
// blocks; "delay_ms" what the converter holds back at most; "spur_dB" the
// strongest component that is not the test tone, relative to the tone,
// over tones from 100 Hz to 21.5 kHz (a least-squares fit removes the tone,
// a Blackman-Harris window and an FFT find what is left).
#include "platform/soundlib/rate_converter.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kStreamRate = 44100;
constexpr uint32_t kBlock = 551;
constexpr double kPi = 3.14159265358979323846;

// One way to convert a stream of interleaved int16 stereo blocks.
using Convert = std::function<size_t(const int16_t* in, size_t frames, int16_t* out)>;

Convert soxrLayer(int rate)
{
    std::shared_ptr<soundlib::RateConverter> c = soundlib::RateConverter::create(kStreamRate, rate);
    return [c](const int16_t* in, size_t frames, int16_t* out) {
        uint32_t made = 0;
        c->process(reinterpret_cast<const uint32_t*>(in), static_cast<uint32_t>(frames),
                   reinterpret_cast<uint32_t*>(out), &made);
        return size_t{made};
    };
}

Convert libsamplerate(int rate, int type)
{
    int error = 0;
    std::shared_ptr<SRC_STATE> state(src_new(type, 2, &error), src_delete);
    auto in = std::make_shared<std::vector<float>>(kBlock * 2);
    auto out = std::make_shared<std::vector<float>>(kBlock * 2 * 8);
    const double ratio = static_cast<double>(rate) / kStreamRate;
    return [state, in, out, ratio](const int16_t* samples, size_t frames, int16_t* result) {
        src_short_to_float_array(samples, in->data(), static_cast<int>(frames * 2));
        SRC_DATA d{};
        d.data_in = in->data();
        d.input_frames = static_cast<long>(frames);
        d.data_out = out->data();
        d.output_frames = static_cast<long>(out->size() / 2);
        d.src_ratio = ratio;
        src_process(state.get(), &d);
        src_float_to_short_array(out->data(), result, static_cast<int>(d.output_frames_gen * 2));
        return static_cast<size_t>(d.output_frames_gen);
    };
}

Convert make(int which, int rate)
{
    switch (which) {
    case 0: return soxrLayer(rate);
    case 1: return libsamplerate(rate, SRC_SINC_FASTEST);
    default: return libsamplerate(rate, SRC_SINC_MEDIUM_QUALITY);
    }
}

const char* const kNames[] = {"soxr (the layer's)", "libsamplerate sinc fastest", "libsamplerate sinc medium"};

// Run `seconds` of a stereo signal through a fresh converter in blocks;
// the left channel of the output, and the most it ever held back.
std::vector<double> run(int which, int rate, const std::function<double(size_t)>& signal, double seconds,
                        double* heldFrames)
{
    Convert convert = make(which, rate);
    std::vector<int16_t> block(kBlock * 2), out(kBlock * 2 * 8);
    std::vector<double> left;
    size_t in = 0;
    *heldFrames = 0;
    while (static_cast<double>(in) < seconds * kStreamRate) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const auto s = static_cast<int16_t>(std::lround(signal(in + i)));
            block[2 * i] = block[2 * i + 1] = s;
        }
        const size_t made = convert(block.data(), kBlock, out.data());
        for (size_t i = 0; i < made; ++i) left.push_back(out[2 * i]);
        in += kBlock;
        if (in > kStreamRate / 2)  // once past the start
            *heldFrames = std::max(*heldFrames, static_cast<double>(in) * rate / kStreamRate -
                                                    static_cast<double>(left.size()));
    }
    return left;
}

void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * kPi / static_cast<double>(len);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wn(1);
            for (size_t j = 0; j < len / 2; ++j, wn *= w) {
                const auto u = a[i + j], v = a[i + j + len / 2] * wn;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
            }
        }
    }
}

// The tone at `hz` in y[start, start + n) as a * sin + b * cos (phase from
// the stream's start), by least squares.
struct Tone {
    double a, b;
};

Tone fitTone(const std::vector<double>& y, int rate, double hz, size_t start, size_t n)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = 2 * kPi * hz * static_cast<double>(start + i) / rate;
        const double s = std::sin(t), c = std::cos(t);
        ss += s * s, cc += c * c, sc += s * c, ys += y[start + i] * s, yc += y[start + i] * c;
    }
    const double det = ss * cc - sc * sc;
    return {(ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det};
}

// The fitted tone's lag behind the input, in output frames: a converter
// that starts with its filter's history already full shows its delay here
// rather than as frames it holds back.
double phaseLagFrames(const std::vector<double>& y, int rate, double hz)
{
    const Tone tone = fitTone(y, rate, hz, static_cast<size_t>(rate), static_cast<size_t>(rate));
    double lag = std::atan2(-tone.b, tone.a) / (2 * kPi * hz);
    if (lag < 0) lag += 1 / hz;
    return lag * rate;
}

// The strongest component of `y` (at `rate`) that is not a tone at `hz`,
// relative to a tone of `amplitude`, in dB.
double strongestSpur(const std::vector<double>& y, int rate, double hz, double amplitude)
{
    const size_t n = 1 << 16, start = static_cast<size_t>(rate);
    // A tone still in the output's band is taken out; one beyond it must be gone.
    const Tone tone = hz < rate / 2.0 * 0.98 ? fitTone(y, rate, hz, start, n) : Tone{0, 0};
    const double a = tone.a, b = tone.b;
    std::vector<std::complex<double>> spectrum(n);
    double windowSum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double z = 2 * kPi * static_cast<double>(i) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(z) + 0.14128 * std::cos(2 * z) - 0.01168 * std::cos(3 * z);
        const double t = 2 * kPi * hz * static_cast<double>(start + i) / rate;
        spectrum[i] = (y[start + i] - a * std::sin(t) - b * std::cos(t)) * w;
        windowSum += w;
    }
    fft(spectrum);
    double strongest = 0;
    for (size_t k = 1; k < n / 2; ++k) strongest = std::max(strongest, std::abs(spectrum[k]));
    return 20 * std::log10(strongest / (amplitude * windowSum / 2));
}

struct Quality {
    double spurDb;
    double delayMs;
};

// Worst spur over the test tones, and the delay (lag of a 25 Hz tone plus
// the most frames held back).
Quality measureQuality(int which, int rate)
{
    constexpr double amplitude = 16384;
    const auto tone = [](double hz) {
        return [hz](size_t i) { return amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / kStreamRate); };
    };
    Quality q{-400, 0};
    double held = 0;
    for (double hz : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 19000.0, 20500.0, 21500.0})
        q.spurDb = std::max(q.spurDb, strongestSpur(run(which, rate, tone(hz), 4.0, &held), rate, hz, amplitude));
    const std::vector<double> low = run(which, rate, tone(25), 3.0, &held);
    q.delayMs = 1000.0 * (phaseLagFrames(low, rate, 25) + held) / rate;
    return q;
}

void BM_RateConversion(benchmark::State& state)
{
    const int which = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    state.SetLabel(kNames[which]);
    static std::map<std::pair<int, int>, Quality> measured;  // once per pair, outside the timing
    auto found = measured.find({which, rate});
    if (found == measured.end()) found = measured.emplace(std::make_pair(which, rate), measureQuality(which, rate)).first;
    const Quality quality = found->second;
    // CPU: the converter on a tone of the program's kind, block after block.
    Convert convert = make(which, rate);
    std::vector<int16_t> block(kBlock * 2), out(kBlock * 2 * 8);
    for (uint32_t i = 0; i < kBlock; ++i)
        block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(100 * std::lround(100 * std::sin(i * 0.05)));
    uint64_t frames = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(block.data(), kBlock, out.data()));
        frames += kBlock;
    }
    const double audioSeconds = static_cast<double>(frames) / kStreamRate;
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["delay_ms"] = quality.delayMs;
    state.counters["spur_dB"] = quality.spurDb;
}
BENCHMARK(BM_RateConversion)
    ->ArgsProduct({{0, 1, 2}, {48000, 96000, 88200, 32000}})
    ->ArgNames({"converter", "rate"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
