// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/ResidualQuantization.h"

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

#include "codec/quantizer/Quantizer.h"
#include "tests/codec/Histories.h"

namespace {

using codectest::emptyHistory;

// Checks how one sample becomes an integer index and a reconstructed level, at the tier's level
// spacing and the channel's step, and what that leaves behind. Coding a sample reads the step from
// the channel quality, then updates the history and the residual power that the next step is
// derived from, so the tests check the result together with both pieces of state. The rest pins
// down the helpers alone: step floors, ring wrap-around and float power sums. Comparisons are
// exact, so even a changed order of arithmetic can fail them.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ----------------------------------------------------------- sample coder

template <typename T>
class CodecSampleCoder : public ::testing::Test {};
using SampleTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(CodecSampleCoder, SampleTypes);

// One sample on an empty history (prediction 0) with the step 2^-10: the
// quotient is the input in steps.
TYPED_TEST(CodecSampleCoder, QuantisesTheQuotientToTheNearestLevel) {
    using T = TypeParam;
    constexpr int Order = CodecConstants<T>::kMainOrder;
    // Used only by the static_assert below: with a length of 1 the write index would wrap to 0
    // instead of reaching 1.
    constexpr int L = PredictorShape<T, Order>::kLength;
    constexpr double kStep = 0x1p-10;
    auto quantizer = std::make_unique<Quantizer<T, 1>>(nullptr);
    struct Case {
        const char* name;
        int tier;
        double quotient;
        int32_t index;
        bool floatLevelsOnly = false;
    };
    // Magnitudes past the last level clamp to the top index, which in the tiers tried here is
    // 2^(tier + 5) - 1: 31 for tier 0, 127 for tier 2, 4095 for tier 7. Negative input mirrors
    // positive input, and NaN maps to index 0.
    const Case cases[] = {
        {"zero", 0, 0.0, 0},
        {"half a step rounds away from zero", 0, 0.5, 1},
        {"minus half a step", 0, -0.5, -1},
        {"just under half a step", 3, 0.49, 0},
        {"linear part stands for itself", 0, 3.0, 3},
        {"linear part, top tier", 7, 748.0, 748},
        {"linear part, negative", 7, -700.0, -700},
        {"first geometric levels of tier 0", 0, 5.0, 4},
        {"nearest level, tier 0", 0, 11.0, 7},
        // Exactly halfway between two float levels; the double levels differ.
        {"tie goes to the higher level", 6, 50711.0, 1965, true},
        {"tie, negative", 6, -50711.0, -1965, true},
        {"top level from 46957 on, tier 0", 0, 46957.0, 31},
        {"just below, tier 0", 0, 46956.0, 30},
        {"top level, tier 7", 7, 65482.0, 4095},
        {"beyond the last level", 2, 70000.0, 127},
        {"beyond 2^31", 5, 0x1p33, 1023},
        {"beyond -2^31", 5, -0x1p33, -1023},
        {"infinite", 4, kInf, 511},
        {"minus infinite", 4, -kInf, -511},
        {"not a number", 7, kNaN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.floatLevelsOnly && !std::is_same_v<T, float>) continue;
        // Fresh for each case, because a sample left by the previous one could make the prediction
        // nonzero and shift the quotient.
        auto predictor = std::make_unique<ChannelPredictor<T, Order>>();
        auto history = emptyHistory<T>();
        ChannelQuality<T> quality{T(1), T(kStep), c.tier};
        const QuantizerTier<T>& tier = quantizer->tiers[c.tier];
        const float x = static_cast<float>(c.quotient * kStep);
        // Floating-point exception flags are sticky, so they are cleared right before the call to
        // be tested.
        std::feclearexcept(FE_ALL_EXCEPT);
        const CodedSample<T> coded = codeMainSample(*predictor, *history, quality, tier, x);
        // Rounding a NaN or a value beyond the integer range is undefined;
        // such a quotient never reaches it.
        EXPECT_FALSE(std::fetestexcept(FE_INVALID));
        EXPECT_EQ(coded.index, c.index);
        EXPECT_EQ(coded.step, T(kStep));
        // The level, in steps, becomes the history's newest sample.
        const T residual = tier.reconstruct(c.index) * T(kStep);
        EXPECT_EQ(coded.reconstructed, residual);
        EXPECT_EQ(history->samples[0], residual);
        EXPECT_EQ(history->writeIndex, 1);
        EXPECT_EQ(history->count, 1);
        const T gain = CodecConstants<T>::kPowerGain;
        const T decay = CodecConstants<T>::kPowerDecay;
        // The grouping matters: floating-point multiplication is not associative, and the
        // comparison is exact. T(1) is the power the case started with.
        EXPECT_EQ(quality.residualPower, (gain * residual) * residual + decay * T(1));
        EXPECT_TRUE(std::isfinite(quality.residualPower));
        static_assert(L > 1);
    }
}

TYPED_TEST(CodecSampleCoder, StepsRestOnTheirFloors) {
    using T = TypeParam;
    struct Case {
        T residualPower, stepFactor, step;
    };
    const Case cases[] = {
        {T(4), T(0.25), T(0.5)},
        {T(0), T(1), T(0x1p-15)},
        {T(1e-12), T(1), T(0x1p-15)},
        {T(1), T(0), T(0x1p-15)},
        {T(kNaN), T(1), T(0x1p-15)},
        {T(-1), T(1), T(0x1p-15)},
    };
    // The step is sqrt(residualPower) * stepFactor, at least 2^-15: sqrt(4) * 0.25 = 0.5, while
    // sqrt(1e-12) = 1e-6 lies below the floor. A negative power has a NaN root, which must also
    // end on the floor.
    for (const Case& c : cases) EXPECT_EQ(mainStep(ChannelQuality<T>{c.residualPower, c.stepFactor, 0}), c.step);

    const T divisor = CodecConstants<T>::kQuadDivisor;
    // The larger argument is divided by kQuadDivisor, in either order, and the result does not
    // drop below 0.02.
    EXPECT_EQ(quadratureStep(T(1), T(2)), T(2) / divisor);
    EXPECT_EQ(quadratureStep(T(3), T(2)), T(3) / divisor);
    EXPECT_EQ(quadratureStep(T(0x1p-15), T(0x1p-15)), T(0.02));
    EXPECT_EQ(quadratureStep(T(0.03), T(0.001)), T(0.03) / divisor);
}

TEST(CodecSampleCoder, HistoryWrapsAtItsLength) {
    auto ring = emptyHistory<float>();
    for (int i = 0; i < 330; ++i) appendHistory<float, 320>(*ring, float(i));
    // 330 appends to a ring of 320 leave the index at 330 - 320 = 10, so slot 9 holds the newest
    // sample and slot 10 the oldest. The count keeps the total and does not wrap.
    EXPECT_EQ(ring->writeIndex, 10);
    EXPECT_EQ(ring->count, 330);
    EXPECT_EQ(ring->samples[9], 329.0f);
    EXPECT_EQ(ring->samples[10], 10.0f);
    EXPECT_EQ(ring->samples[320], 0.0f) << "beyond the length nothing is written";

    auto doubles = emptyHistory<double>();
    // One more increment would overflow the signed count, which is undefined behaviour.
    doubles->count = std::numeric_limits<int32_t>::max();
    doubles->writeIndex = 63;
    appendHistory<double, 64>(*doubles, 1.0);
    EXPECT_EQ(doubles->writeIndex, 0);
    EXPECT_EQ(doubles->count, std::numeric_limits<int32_t>::max()) << "the count saturates";
}

TEST(CodecSampleCoder, PowerSumsAreFloats) {
    // The double instance rounds the sum back to float after every sample.
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) sum = accumulatePower(sum, 0.1);
    EXPECT_EQ(sum, static_cast<float>(static_cast<float>(static_cast<float>(0.0 + 0.1 * 0.1) + 0.1 * 0.1) + 0.1 * 0.1));
    float floatSum = 0.0f;
    for (int i = 0; i < 3; ++i) floatSum = accumulatePower(floatSum, 0.1f);
    EXPECT_EQ(floatSum, ((0.0f + 0.1f * 0.1f) + 0.1f * 0.1f) + 0.1f * 0.1f);
}

}  // namespace
