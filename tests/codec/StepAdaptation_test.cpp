// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "codec/StepAdaptation.h"
#include "codec/Encoder.h"
#include "core/InstanceConfig.h"

namespace {

// Checks the rate control that scales the step factors of channels 0 and 1 after a block, so that
// coded size follows the bit rate. The block's duration gives a budget in bits, the difference
// from the coded size goes into a bounded bucket, and the excess, in formats 2 and 3 corrected by
// the bucket, becomes an exponent of two that multiplies both factors. One table of cases drives
// the double and the float encoder, and each case primes the encoder again because the previous
// call changed its state. The power table and the multiplier are also tested alone.
constexpr uint64_t kBlockMicros = 10625;  // 408 samples at 38400 Hz
// Two channels of 408 samples. It divides the excess bits, so one excess bit per value doubles the
// step factor.
constexpr uint32_t kValues = 816;
constexpr float kAudibleEnergy = 816.0f * 0.01f;  // rms 0.1
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CodecStepPowerTable, HoldsTheSixtyFourthRootsOfTwo) {
    const auto& d = stepPowerTable<double>();
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[32], 1.4142135623730951);
    EXPECT_EQ(d[64], 2.0);
    EXPECT_EQ(d[1], 1.0108892860517005);
    const auto& f = stepPowerTable<float>();
    // Index 64 is included because it is the upper end of the last interpolation interval, from 63
    // to 64.
    for (int i = 0; i <= 64; ++i) {
        EXPECT_EQ(f[i], static_cast<float>(d[i])) << i;
        if (i > 0) {
            EXPECT_GT(d[i], d[i - 1]) << i;
        }
    }
}

// The state a reset leaves for these cases: 320 kbit/s, both factors 1.
template <typename E>
void primeForAdaptation(E& encoder, int32_t streamFormat, int32_t bucket) {
    encoder.bitRate = 320;
    encoder.streamFormat = streamFormat;
    encoder.bitBucket = bucket;
    for (int c = 0; c < 3; ++c) encoder.quality[c] = {1.0, 1.0, 0};
}

// One call of adaptStepSize with the state before and after it. Bucket values are in bits,
// positive for a surplus and negative for a deficit. The energy is a sum of squares over the
// block, and valueCount is the number of values coded, which is 0 for an uncoded block even though
// the block length stays kValues.
struct AdaptationCase {
    const char* name;
    int32_t streamFormat;
    int32_t bucketBefore;
    int32_t codedBytes;
    double residualPower;
    double stepFactor;
    float energy;
    uint32_t valueCount;
    int32_t bucketAfter;
    double stepFactorAfter;
};

// The budget is 320 kbit/s * 10.625 ms = 3400 bits, or 425 bytes. With 527 bytes the excess is 527
// * 8 - 3400 = 816 bits and the bucket falls from 0 to -816. The excess alone would double the
// factor; the new deficit raises the multiplier to 2.0429. With a surplus of 2400 left, an excess
// of 600 gives 1.5620 rather than 2^(600/816) = 1.6647. The silent cases show that a factor below
// 2^-15 is left there when the step is already on its floor, while an audible block lifts it.
const AdaptationCase kAdaptationCases[] = {
    {"on budget", 3, 0, 425, 1.0, 1.0, kAudibleEnergy, kValues, 0, 1.0},
    {"simple rule on budget", 1, 0, 425, 1.0, 1.0, kAudibleEnergy, kValues, 0, 1.0},
    {"drain of a small deficit", 3, 0, 527, 1.0, 1.0, kAudibleEnergy, kValues, -816, 2.042930935586955},
    {"format 2 drains too", 2, 0, 527, 1.0, 1.0, kAudibleEnergy, kValues, -816, 2.042930935586955},
    {"simple rule under budget stops at the factor floor", 1, 0, 340, 1.0, 1.0, kAudibleEnergy, kValues, 680,
     0.75},
    {"drain of a surplus", 3, 3000, 500, 1.0, 1.0, kAudibleEnergy, kValues, 2400, 1.5620002435246012},
    {"a deep deficit counts five slices", 3, -20000, 425, 1.0, 1.0, kAudibleEnergy, kValues, -20000,
     26.798458236315014},
    {"the excess above the knee counts twice", 3, 0, 1343, 1.0, 1.0, kAudibleEnergy, kValues, -7344,
     1415.359807920244},
    {"the bucket is capped at 10 x bitRate", 3, 3000, 0, 1.0, 1.0, kAudibleEnergy, kValues, 3200, 0.75},
    {"the simple rule caps the bucket too", 1, 3199, 100, 1.0, 1.0, kAudibleEnergy, kValues, 3200, 0.75},
    {"silent block on the floor keeps its factor", 1, 0, 340, 0.0, 0x1p-16, 0.0f, kValues, 680, 0x1p-16},
    {"a neutral factor leaves a silent floor alone", 3, 0, 425, 0.0, 0x1p-16, 0.0f, kValues, 0, 0x1p-16},
    {"silent block above the floor shrinks", 1, 0, 340, 0.0001, 1.0, 0.0f, kValues, 680, 0.75},
    {"silent block on the floor still grows", 3, 0, 527, 0.0, 0x1p-16, 0.0f, kValues, -816,
     0x1p-16 * 2.042930935586955},
    {"an uncoded block counts as silent", 1, 0, 340, 0.0, 0x1p-16, 0.0f, 0, 680, 0x1p-16},
    {"audible block lifts a factor to the floor", 1, 0, 340, 0.0, 0x1p-16, kAudibleEnergy, kValues, 680, 0x1p-15},
    {"a NaN factor falls to the floor", 3, 0, 425, 1.0, kNaN, kAudibleEnergy, kValues, 0, 0x1p-15},
    {"factors are capped at 2^60", 3, 0, 1343, 1.0, 0x1p59, kAudibleEnergy, kValues, -7344, 0x1p60},
    {"an infinite factor is capped", 3, 0, 425, 1.0, std::numeric_limits<double>::infinity(), kAudibleEnergy,
     kValues, 0, 0x1p60},
};

class EncoderStepAdaptation : public ::testing::Test {
protected:
    TessarelInstanceConfig config;
};

TEST_F(EncoderStepAdaptation, DoubleEncoderSteersBothFactorsToTheBudget) {
    auto encoder = std::make_unique<Encoder<double, 0>>(&config);
    for (const AdaptationCase& c : kAdaptationCases) {
        SCOPED_TRACE(c.name);
        primeForAdaptation(*encoder, c.streamFormat, c.bucketBefore);
        for (int ch = 0; ch < 2; ++ch) encoder->quality[ch] = {c.residualPower, c.stepFactor, 5};
        // Values unlike those of channels 0 and 1, so that a stray update of channel 2 would show.
        encoder->quality[2] = {0.5, 0.5, 0};
        encoder->adaptStepSize(kBlockMicros, c.codedBytes, kValues, c.energy, c.valueCount);
        EXPECT_EQ(encoder->bitBucket, c.bucketAfter);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(encoder->quality[ch].stepFactor, c.stepFactorAfter) << "channel " << ch;
            EXPECT_EQ(encoder->quality[ch].residualPower, c.residualPower) << "channel " << ch;
        }
        EXPECT_EQ(encoder->quality[2].stepFactor, 0.5) << "channel 2 has no factor of its own";
    }
}

// The float instance takes the same decisions in single precision, with
// each channel's minStepFactor as its floor.
TEST_F(EncoderStepAdaptation, FloatEncoderFollowsTheSameRulesInSinglePrecision) {
    auto encoder = std::make_unique<Encoder<float, 4>>(&config);
    // The table's expected values assume a floor of 2^-15, so each quantizer gets that minimum
    // before the cases run.
    for (auto& quantizer : encoder->channelQuantizers) quantizer->minStepFactor = 0x1p-15f;
    for (const AdaptationCase& c : kAdaptationCases) {
        SCOPED_TRACE(c.name);
        primeForAdaptation(*encoder, c.streamFormat, c.bucketBefore);
        // The casts are required: brace initialisation rejects narrowing a non-constant double to
        // float.
        for (int ch = 0; ch < 2; ++ch)
            encoder->quality[ch] = {static_cast<float>(c.residualPower), static_cast<float>(c.stepFactor), 7};
        encoder->adaptStepSize(kBlockMicros, c.codedBytes, kValues, c.energy, c.valueCount);
        EXPECT_EQ(encoder->bitBucket, c.bucketAfter);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(encoder->quality[ch].stepFactor, c.stepFactorAfter, 1e-6 * c.stepFactorAfter)
                << "channel " << ch;
    }
}

TEST_F(EncoderStepAdaptation, FloatFactorsNeverFallBelowTheirChannelsMinimum) {
    auto encoder = std::make_unique<Encoder<float, 4>>(&config);
    const float minimum = 0.001f;
    // The closest float above the minimum must pass unchanged, which shows that the clamp does not
    // round or add a margin.
    const float above = std::nextafter(minimum, 1.0f);
    struct Case {
        const char* name;
        float stepFactor, expected;
    };
    // codedBytes 425 keeps the multiplier at exactly 1.
    const Case cases[] = {
        {"a product equal to the minimum", minimum, minimum},
        {"a smaller product", minimum / 2, minimum},
        {"a product that is not a number", float(kNaN), minimum},
        {"one float step above the minimum", above, above},
        {"zero", 0.0f, minimum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        primeForAdaptation(*encoder, 3, 0);
        encoder->channelQuantizers[0]->minStepFactor = minimum;
        encoder->channelQuantizers[1]->minStepFactor = 2 * minimum;
        encoder->quality[0].stepFactor = c.stepFactor;
        // Above this channel's own minimum of 2 * minimum, so a multiplier of 1 leaves it as it
        // is.
        encoder->quality[1].stepFactor = 4 * minimum;
        encoder->adaptStepSize(kBlockMicros, 425, kValues, kAudibleEnergy, kValues);
        EXPECT_EQ(encoder->quality[0].stepFactor, c.expected);
        EXPECT_EQ(encoder->quality[1].stepFactor, 4 * minimum) << "channel 1 has its own minimum";
    }
    // The double instance's floor stays 2^-15 whatever its quantizers hold.
    auto doubleEncoder = std::make_unique<Encoder<double, 0>>(&config);
    primeForAdaptation(*doubleEncoder, 3, 0);
    // Larger than the factor below: if the double encoder used this minimum, 0.25 would rise to
    // 0.5.
    doubleEncoder->channelQuantizers[0]->minStepFactor = 0.5;
    doubleEncoder->quality[0].stepFactor = 0.25;
    doubleEncoder->adaptStepSize(kBlockMicros, 425, kValues, kAudibleEnergy, kValues);
    EXPECT_EQ(doubleEncoder->quality[0].stepFactor, 0.25);
}

TEST_F(EncoderStepAdaptation, NoValuesMeansNoChange) {
    auto encoder = std::make_unique<Encoder<double, 0>>(&config);
    primeForAdaptation(*encoder, 3, 1234);
    // A block length of 0 would be the exponent's divisor, so the call must leave both bucket and
    // factors alone, even with 1343 coded bytes. This differs from a valueCount of 0 with a
    // nonzero length, which still updates the bucket.
    encoder->adaptStepSize(kBlockMicros, 1343, 0, kAudibleEnergy, 0);
    EXPECT_EQ(encoder->bitBucket, 1234);
    EXPECT_EQ(encoder->quality[0].stepFactor, 1.0);
    EXPECT_EQ(encoder->quality[1].stepFactor, 1.0);

    auto floatEncoder = std::make_unique<Encoder<float, 4>>(&config);
    primeForAdaptation(*floatEncoder, 3, -99);
    floatEncoder->adaptStepSize(kBlockMicros, 0, 0, 0.0f, 0);
    EXPECT_EQ(floatEncoder->bitBucket, -99);
    EXPECT_EQ(floatEncoder->quality[0].stepFactor, 1.0f);
}

TEST_F(EncoderStepAdaptation, TheBucketSaturatesInsteadOfWrapping) {
    auto encoder = std::make_unique<Encoder<double, 0>>(&config);
    primeForAdaptation(*encoder, 3, std::numeric_limits<int32_t>::min() + 10);
    // 2^20 bytes are 8388608 bits, far more than the 10 left above the int32_t minimum. The
    // exponent of over 10000 overflows even a double, and the cap turns the infinite factor into
    // 2^60.
    encoder->adaptStepSize(kBlockMicros, 1 << 20, kValues, kAudibleEnergy, kValues);
    EXPECT_EQ(encoder->bitBucket, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(encoder->quality[0].stepFactor, 0x1p60);
}

// The multiplier itself, at the ends of its range.
TEST(CodecStepFactorMultiplier, StaysDefinedAtTheEndsOfItsRange) {
    // No excess must give exactly 1, not nearly 1; the on-budget cases compare their factors for
    // equality.
    EXPECT_EQ(stepFactorMultiplier<double>(0, 816), 1.0);
    EXPECT_EQ(stepFactorMultiplier<float>(0, 816), 1.0f);
    EXPECT_EQ(stepFactorMultiplier<double>(816, 816), 2.0);
    // 2^-1 would be 0.5, but the multiplier stops at 0.75, which limits how fast a factor can
    // shrink in one block.
    EXPECT_EQ(stepFactorMultiplier<double>(-816, 816), 0.75);
    EXPECT_EQ(stepFactorMultiplier<double>(-(int64_t(1) << 40), 1), 0.75);
    EXPECT_EQ(stepFactorMultiplier<float>(-(int64_t(1) << 40), 1), 0.75f);
    // Infinity is an accepted result here, since adaptStepSize caps the factor afterwards.
    EXPECT_TRUE(std::isinf(stepFactorMultiplier<double>(int64_t(1) << 40, 1)));
    EXPECT_TRUE(std::isinf(stepFactorMultiplier<float>(int64_t(1) << 40, 1)));
    // A tiny negative exponent whose fraction rounds up to one in float.
    EXPECT_EQ(stepFactorMultiplier<float>(-1, 1u << 30), 1.0f);
    // The exponent -2^-30 splits into -1 and a fraction of 1 - 2^-30. Float rounds that fraction
    // to 1, so the lookup lands on the table's last entry, 2, and 2 * 2^-1 = 1. The double keeps
    // the fraction and ends about 6.5e-10 below 1.
    EXPECT_NEAR(stepFactorMultiplier<double>(-1, 1u << 30), 1.0, 1e-9);
    // Between two table entries both precisions interpolate alike.
    for (int64_t excess : {-700, -1, 1, 100, 841, 5000}) {
        const double d = stepFactorMultiplier<double>(excess, kValues);
        EXPECT_NEAR(stepFactorMultiplier<float>(excess, kValues), d, 2e-7 * d) << excess;
        const double power = std::max(std::exp2(double(excess) / kValues), 0.75);
        // The part of the power above 6 is added a second time: an excess of 5000 gives
        // 2^(5000/816), about 69.9, and so about 69.9 + 63.9 = 133.8. The tolerance covers linear
        // interpolation between sixty-fourth roots of two, whose relative error reaches about (ln
        // 2 / 64)^2 / 8 = 1.5e-5.
        EXPECT_NEAR(d, power + std::max(0.0, power - 6.0), 2e-5 * d) << excess;
    }
}

}  // namespace
