// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/BlockFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the encoder's block filter at three levels: the gain curve alone, the guard that repairs
// a filter state, and whole blocks filtered in place. The filter keeps its memory in a
// BlockFilterState that the caller passes to each call, so consecutive blocks of one signal must
// share a state and a new signal needs a fresh one.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------- block filter

TEST(CodecBlockFilter, SmootherGainFollowsTheControlValue) {
    EXPECT_EQ(smootherGain(0.0f), 1.0f);
    EXPECT_EQ(smootherGain(0.99f), 1.0f);
    EXPECT_EQ(smootherGain(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(smootherGain(2.0f), 0.91571277f);
    float previous = 1.0f;
    // The gain must fall strictly from each value to the next, starting below the 1.0 that holds
    // up to a control value of 1. The check after the loop pins the level it approaches, 40/121 or
    // about 0.331.
    for (float t : {2.0f, 10.0f, 100.0f, 1000.0f}) {
        EXPECT_LT(smootherGain(t), previous) << t;
        previous = smootherGain(t);
    }
    EXPECT_NEAR(smootherGain(1e6f), 40.0f / 121.0f, 1e-5);
}

TEST(CodecBlockFilter, GuardCleansRunawayState) {
    struct Case {
        double value, expected;
    };
    // NaN, infinities and magnitudes from 4e27 up become 0. Just below that the two signs differ:
    // -3.95e27 is pulled to -3.9e27, while 3.95e27 stays as it is.
    const Case cases[] = {
        {kNaN, 0.0},       {4e27, 0.0},    {5e30, 0.0},        {kInf, 0.0},     {-kInf, 0.0},
        {-4e27, 0.0},      {-3.95e27, -3.9e27}, {-3.9e27, -3.9e27}, {3.95e27, 3.95e27}, {-1.0, -1.0},
        {0.25, 0.25},
    };
    for (const Case& c : cases) {
        BlockFilterState s{};
        s.smoothed = s.highEnvelope = s.bandEnvelope = static_cast<float>(c.value);
        for (double& v : s.bandInput) v = c.value;
        for (double& v : s.bandOutput) v = c.value;
        s.highInput = s.highOutput = c.value;
        guardFilterState(s);
        // The three envelope fields are floats, so the expected value is narrowed the same way
        // before the exact comparison.
        const float f = static_cast<float>(c.expected);
        EXPECT_EQ(s.smoothed, f) << c.value;
        EXPECT_EQ(s.highEnvelope, f) << c.value;
        EXPECT_EQ(s.bandEnvelope, f) << c.value;
        for (double v : s.bandInput) EXPECT_EQ(v, c.expected) << c.value;
        for (double v : s.bandOutput) EXPECT_EQ(v, c.expected) << c.value;
        EXPECT_EQ(s.highInput, c.expected) << c.value;
        EXPECT_EQ(s.highOutput, c.expected) << c.value;
    }
}

// Samples are spaced for 38400 per second: 1000 Hz takes 38.4 samples a cycle, 15000 Hz only 2.56.
// The phase starts at 0 on every call.
std::vector<float> tone(double hz, size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / 38400.0));
    return v;
}

double rms(const float* x, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(n));
}

TEST(CodecBlockFilter, PassesTheMidBandAndSmoothsHighFrequencies) {
    BlockFilterState fresh{};
    float first = 0.7f;
    filterEncoderBlock(fresh, &first, 1);
    EXPECT_EQ(first, 0.7f) << "a fresh state passes the first sample unchanged";

    BlockFilterState mid{};
    const std::vector<float> in = tone(1000.0, 4096);
    std::vector<float> out = in;
    // Two calls on one state must act as one continuous signal. The first 2048 samples give the
    // envelopes time to settle and are left out of the closeness check.
    filterEncoderBlock(mid, out.data(), 2048);
    filterEncoderBlock(mid, out.data() + 2048, 2048);
    // Once the envelopes have settled.
    for (size_t i = 2048; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << i;
    EXPECT_NE(out[3], in[3]) << "the smoother is engaged while the envelopes rise";

    BlockFilterState high{};
    std::vector<float> hiss = tone(15000.0, 4096);
    filterEncoderBlock(high, hiss.data(), 4096);
    // The second half must lose more than half its level: a sine of amplitude 0.5 has an RMS near
    // 0.354, so the output has to stay below about 0.177.
    EXPECT_LT(rms(hiss.data() + 2048, 2048), 0.5 * rms(tone(15000.0, 4096).data() + 2048, 2048));
}

TEST(CodecBlockFilter, BadSamplesPoisonOnlyTheirOwnBlock) {
    BlockFilterState s{};
    std::vector<float> block = tone(1000.0, 408);
    // Nothing is asserted about the block holding these two samples. The state it leaves must let
    // the next block come out finite from its first sample.
    block[100] = float(kInf);
    block[200] = float(kNaN);
    filterEncoderBlock(s, block.data(), 408);
    std::vector<float> next = tone(1000.0, 408);
    filterEncoderBlock(s, next.data(), 408);
    for (float x : next) ASSERT_TRUE(std::isfinite(x));
    EXPECT_TRUE(std::isfinite(s.smoothed) && std::isfinite(s.highOutput) && std::isfinite(s.bandOutput[0]));
}

}  // namespace
