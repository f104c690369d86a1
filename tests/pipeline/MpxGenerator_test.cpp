// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/MpxGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using testsupport::MpxGenerator;
using testsupport::MpxGeneratorSettings;

TEST(MpxGenerator, PilotPhaseOfAFrameIsThatOfTheNextSample) {
    const MpxGeneratorSettings settings{.leftAmplitude = 0, .rightAmplitude = 0, .pilotAmplitude = 0.5,
                                        .rdsAmplitude = 0, .phaseOffset = 1.0};
    MpxGenerator generator(settings);
    std::vector<float> composite(5000);
    std::vector<MpxFrame> frames(5000);
    generator.generate(5000, composite.data(), frames.data());
    for (size_t n = 0; n + 1 < frames.size(); ++n) {
        ASSERT_GE(frames[n].pilotPhase, 0.0f);
        ASSERT_LT(frames[n].pilotPhase, 1.0f);
        // The composite is the pilot alone here: p sin t of the next sample.
        ASSERT_NEAR(composite[n + 1], 0.5 * std::sin(2.0 * std::numbers::pi * frames[n].pilotPhase), 1e-6) << n;
        ASSERT_EQ(frames[n].raw, composite[n]);
    }
    EXPECT_NEAR(frames[0].pilotPhase, 19000.0 / 192000.0 + 1.0 / (2.0 * std::numbers::pi), 1e-7);
}

TEST(MpxGenerator, RdsBandCarriesTheBitPattern) {
    MpxGenerator generator({.rdsAmplitude = 0.05, .rdsStartBit = 0.5, .seed = 3});
    const auto frames = generator.frames(192000);
    int ones = 0;
    for (uint64_t n = 0; n < frames.size(); ++n) {
        const double position = 0.5 + double(n) * 1187.5 / 192000.0;
        const double phase = position - std::floor(position);
        if (phase < 0.05 || std::fabs(phase - 0.5) < 0.05 || phase > 0.95) continue;
        const int bit = generator.rdsBit(generator.rdsBitIndex(n));
        ASSERT_EQ(frames[n].rds * (phase < 0.5 ? 1.0f : -1.0f) > 0.0f, bit == 1) << n;
        ones += bit;
    }
    EXPECT_GT(ones, 0);
    // The same seed gives the same stream; a pattern, when given, repeats.
    MpxGenerator same({.seed = 3});
    MpxGenerator other({.seed = 4});
    int differing = 0;
    for (uint64_t k = 0; k < 256; ++k) {
        EXPECT_EQ(same.rdsBit(k), generator.rdsBit(k));
        differing += other.rdsBit(k) != generator.rdsBit(k);
    }
    EXPECT_GT(differing, 64);
    same.setRdsPattern({1, 0, 0});
    EXPECT_EQ(same.rdsBit(3), 1);
    EXPECT_EQ(same.rdsBit(4), 0);
}

TEST(MpxGenerator, NoiseIsSeededAndOnlyInTheComposite) {
    const MpxGeneratorSettings settings{.noiseAmplitude = 0.01, .seed = 9};
    MpxGenerator a(settings);
    MpxGenerator b(settings);
    MpxGenerator quiet({.noiseAmplitude = 0.0, .seed = 9});
    std::vector<float> ca(1000), cb(1000), cq(1000);
    std::vector<MpxFrame> fa(1000), fq(1000);
    a.generate(1000, ca.data(), fa.data());
    b.generate(1000, cb.data(), nullptr);
    quiet.generate(1000, cq.data(), fq.data());
    EXPECT_EQ(ca, cb);
    double largest = 0.0;
    for (size_t i = 0; i < 1000; ++i) {
        largest = std::max(largest, double(std::fabs(ca[i] - cq[i])));
        EXPECT_EQ(fa[i].left, fq[i].left);
        EXPECT_EQ(fa[i].rds, fq[i].rds);
    }
    EXPECT_GT(largest, 0.005);
    EXPECT_LE(largest, 0.0101);
}

}  // namespace
