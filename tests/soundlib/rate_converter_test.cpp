// The rate converter: the output keeps the stream's time at the device's
// rate, and a tone comes out as the same tone, whole, with no frame lost.
#include "platform/soundlib/rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using soundlib::RateConverter;

constexpr int kStreamRate = 44100;
constexpr uint32_t kBlock = 551;

uint32_t frame(int16_t left, int16_t right)
{
    uint32_t f;
    const int16_t pair[2] = {left, right};
    std::memcpy(&f, pair, sizeof f);
    return f;
}

// Convert `in` block by block, as the streamer does.
std::vector<uint32_t> convert(RateConverter& converter, const std::vector<uint32_t>& in)
{
    std::vector<uint32_t> out, chunk(converter.maxOutputFrames(kBlock));
    for (size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
        uint32_t made = 0;
        EXPECT_TRUE(converter.process(&in[at], kBlock, chunk.data(), &made));
        out.insert(out.end(), chunk.begin(), chunk.begin() + made);
    }
    return out;
}

TEST(RateConverter, KeepsTheStreamsTimeAtEveryDeviceRate)
{
    for (int rate : {8000, 22050, 32000, 48000, 88200, 96000, 192000}) {
        SCOPED_TRACE(rate);
        auto converter = RateConverter::create(kStreamRate, rate);
        ASSERT_NE(converter, nullptr);
        const std::vector<uint32_t> in(kBlock * 400, frame(1000, -1000));  // 5 s
        const std::vector<uint32_t> out = convert(*converter, in);
        const double expected = static_cast<double>(in.size()) * rate / kStreamRate;
        // What the filter held back before the stream came, it lets out
        // first; what it holds at the end is still to come.
        const double delay = converter->delayFrames();
        EXPECT_NEAR(static_cast<double>(out.size()), expected, delay + 2);
        // Its delay is a small part of the 50 ms budget.
        EXPECT_LT(delay, rate * 0.020) << "under 20 ms";
    }
}

TEST(RateConverter, RefusesRatesOutOfRange)
{
    for (int rate : {0, 4000, 7999, 192001, 384000}) EXPECT_EQ(RateConverter::create(kStreamRate, rate), nullptr) << rate;
}

// A 440 Hz tone at 44.1 kHz, converted to 48 kHz, fits a 440 Hz sine at
// 48 kHz to within the 16-bit noise in both channels: a lost, repeated or
// shifted frame anywhere would leave a residue hundreds of times larger.
TEST(RateConverter, ATonePassesWholeAtTheDevicesRate)
{
    constexpr int kDeviceRate = 48000;
    constexpr double kHz = 440;
    auto converter = RateConverter::create(kStreamRate, kDeviceRate);
    ASSERT_NE(converter, nullptr);
    std::vector<uint32_t> in(kBlock * 240);
    for (size_t i = 0; i < in.size(); ++i) {
        const auto s = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * kHz * static_cast<double>(i) / kStreamRate)));
        in[i] = frame(s, static_cast<int16_t>(-s));
    }
    const std::vector<uint32_t> out = convert(*converter, in);
    ASSERT_GT(out.size(), size_t{kDeviceRate} * 2);

    for (int channel : {0, 1}) {
        // Least squares fit of a*sin + b*cos over the second after the first.
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        std::vector<double> y(kDeviceRate), phase(kDeviceRate);
        for (int n = 0; n < kDeviceRate; ++n) {
            int16_t pair[2];
            std::memcpy(pair, &out[static_cast<size_t>(kDeviceRate + n)], sizeof pair);
            y[n] = pair[channel];
            phase[n] = 2 * M_PI * kHz * (kDeviceRate + n) / kDeviceRate;
            const double s = std::sin(phase[n]), c = std::cos(phase[n]);
            ss += s * s, cc += c * c, sc += s * c, ys += y[n] * s, yc += y[n] * c;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double residue = 0;
        for (int n = 0; n < kDeviceRate; ++n) {
            const double e = y[n] - a * std::sin(phase[n]) - b * std::cos(phase[n]);
            residue += e * e;
        }
        EXPECT_NEAR(std::hypot(a, b), 8000, 8) << "the tone's level, channel " << channel;
        EXPECT_LT(std::sqrt(residue / kDeviceRate), 2.0) << "rms residue in 16-bit steps, channel " << channel;
    }
}

} // namespace
