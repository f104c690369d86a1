// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/MpxGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using testsupport::MpxGenerator;
using testsupport::MpxGeneratorSettings;

// Checks a synthetic FM multiplex at 192000 samples a second. Settings go into a generator, which
// fills the composite and, sample for sample, the frames that hold its separate components; the
// first test silences all but the pilot so that the two can be compared directly. Generation
// carries on from one call to the next, which lets the spectrum test discard a first second and
// measure the following one. Spectra are judged through powerAt(), as ratios between two
// frequencies.
TEST(MpxGenerator, PilotPhaseOfAFrameIsThatOfTheNextSample) {
    const MpxGeneratorSettings settings{.leftAmplitude = 0, .rightAmplitude = 0, .pilotAmplitude = 0.5,
                                        .rdsAmplitude = 0, .phaseOffset = 1.0};
    MpxGenerator generator(settings);
    std::vector<float> composite(5000);
    std::vector<MpxFrame> frames(5000);
    generator.generate(5000, composite.data(), frames.data());
    // Stops one short of the end, because the last frame's phase belongs to a sample that was not
    // generated.
    for (size_t n = 0; n + 1 < frames.size(); ++n) {
        ASSERT_GE(frames[n].pilotPhase, 0.0f);
        ASSERT_LT(frames[n].pilotPhase, 1.0f);
        // The composite is the pilot alone here: p sin t of the next sample.
        ASSERT_NEAR(composite[n + 1], 0.5 * std::sin(2.0 * std::numbers::pi * frames[n].pilotPhase), 1e-6) << n;
        ASSERT_EQ(frames[n].raw, composite[n]);
    }
    // Frame 0 describes sample 1: one pilot step of 19000 / 192000 = 0.09896 cycles plus the
    // offset of 1 radian, 0.15915 cycles, gives 0.25811.
    EXPECT_NEAR(frames[0].pilotPhase, 19000.0 / 192000.0 + 1.0 / (2.0 * std::numbers::pi), 1e-7);
}

TEST(MpxGenerator, RdsBandCarriesTheBitPattern) {
    // Either shape is positive in the first half of a 1 bit, away from the
    // bit's edges and middle.
    for (const auto shape : {MpxGeneratorSettings::RdsShape::Shaped, MpxGeneratorSettings::RdsShape::BareSine}) {
        SCOPED_TRACE(int(shape));
        MpxGenerator generator({.rdsAmplitude = 0.05, .rdsShape = shape, .rdsStartBit = 0.5, .seed = 3});
        const auto frames = generator.frames(192000);
        int ones = 0;
        for (uint64_t n = 0; n < frames.size(); ++n) {
            // A frame is 1187.5 / 192000 = 0.0062 of a bit, so a bit spans about 161.7 frames; the
            // leading 0.5 repeats rdsStartBit.
            const double position = 0.5 + double(n) * 1187.5 / 192000.0;
            const double phase = position - std::floor(position);
            if (phase < 0.05 || std::fabs(phase - 0.5) < 0.05 || phase > 0.95) continue;
            const int bit = generator.rdsBit(generator.rdsBitIndex(n));
            // The second half of a bit mirrors the first, so its sign is flipped before the
            // comparison.
            ASSERT_EQ(frames[n].rds * (phase < 0.5 ? 1.0f : -1.0f) > 0.0f, bit == 1) << n;
            ones += bit;
        }
        EXPECT_GT(ones, 0);
    }
    // The same seed gives the same stream; a pattern, when given, repeats.
    const MpxGenerator generator({.seed = 3});
    MpxGenerator same({.seed = 3});
    MpxGenerator other({.seed = 4});
    int differing = 0;
    for (uint64_t k = 0; k < 256; ++k) {
        EXPECT_EQ(same.rdsBit(k), generator.rdsBit(k));
        differing += other.rdsBit(k) != generator.rdsBit(k);
    }
    // Unrelated streams differ in about 128 of 256 bits, so 64 leaves a wide margin against
    // chance.
    EXPECT_GT(differing, 64);
    same.setRdsPattern({1, 0, 0});
    EXPECT_EQ(same.rdsBit(3), 1);
    EXPECT_EQ(same.rdsBit(4), 0);
}

// Power of x at a frequency, Hann window, by the Goertzel recursion.
double powerAt(const std::vector<float>& x, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / 192000.0;
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        // The window keeps the strong main lobe from leaking into distant frequencies, where
        // levels 100 dB lower have to be read.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(x.size()));
        const double s0 = hann * x[i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude without any scaling for length or window; it has meaning only as a ratio
    // between signals of equal length.
    return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

TEST(MpxGenerator, ShapedRdsStaysWithin2400HzAndPeaksAtItsAmplitude) {
    auto baseband = [](MpxGeneratorSettings::RdsShape shape) {
        MpxGenerator generator({.rdsAmplitude = 0.04, .rdsShape = shape, .seed = 5});
        generator.frames(192000);  // past the start, where bits before the first are missing
        std::vector<float> r;
        for (const MpxFrame& f : generator.frames(192000)) r.push_back(f.rds);
        return r;
    };
    const auto shaped = baseband(MpxGeneratorSettings::RdsShape::Shaped);
    const auto bare = baseband(MpxGeneratorSettings::RdsShape::BareSine);
    // Biphase data put their power around the bit rate.
    const double shapedMain = powerAt(shaped, 1187.0);
    const double bareMain = powerAt(bare, 1187.0);
    for (double hz : {2600.0, 3500.0, 5000.0, 8000.0, 12000.0, 16000.0}) {
        SCOPED_TRACE(hz);
        EXPECT_LT(10.0 * std::log10(powerAt(shaped, hz) / shapedMain), -100.0);
        // The bare sine must show power at the same frequencies, which proves that the measurement
        // can see what the shaped signal lacks.
        EXPECT_GT(10.0 * std::log10(powerAt(bare, hz) / bareMain), -70.0);
    }
    float peak = 0.0f;
    for (float x : shaped) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.04f);
    EXPECT_LT(peak, 0.044f);
}

TEST(MpxGenerator, NoiseIsSeededAndOnlyInTheComposite) {
    const MpxGeneratorSettings settings{.noiseAmplitude = 0.01, .seed = 9};
    MpxGenerator a(settings);
    MpxGenerator b(settings);
    MpxGenerator quiet({.noiseAmplitude = 0.0, .seed = 9});
    std::vector<float> ca(1000), cb(1000), cq(1000);
    std::vector<MpxFrame> fa(1000), fq(1000);
    a.generate(1000, ca.data(), fa.data());
    // Passing no frame buffer must leave the composite unchanged, which the comparison of ca with
    // cb confirms.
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
    // The extra 0.0001 above the noise amplitude allows for float rounding in the two composites
    // being subtracted.
    EXPECT_LE(largest, 0.0101);
}

}  // namespace
