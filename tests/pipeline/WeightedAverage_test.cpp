// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/WeightedAverage.h"

#include <gtest/gtest.h>

#include <vector>

#include "pipeline/InputRateSmoother.h"

namespace {

// Checks a decaying weighted average by itself and then the two-stage rate smoother built on it.
// The table sets an average's state directly, feeds inputs and compares the sums as well as the
// result, while the smoother tests go through add(), value() and requestRestart() and then look at
// the stages behind them. Call order matters there: value() is 0 before the first measurement and
// again after a restart request, until the next add().
TEST(WeightedAverage, FeedsAndValues) {
    const struct {
        const char* what;
        WeightedAverage start;
        std::vector<double> inputs;
        // A counted input multiplies both sums by the decay, then adds the weight and the weighted
        // input. With decay 0.5 and weight 1, feeding 4 then 8 gives weight sums 1 and 1.5, and
        // value sums 4 and 4 * 0.5 + 8 = 10.
        double weightSum;
        double valueSum;
        int32_t skipCount;
        // A reciprocal average sums 1/x and divides the other way round: 2 and 4 give 0.5 * 0.5 +
        // 0.25 = 0.5, so the value is 1.5 / 0.5 = 3. An empty or negative weight sum, or a zero
        // divisor, gives 0.
        double value;
    } cases[] = {
        {"nothing fed yet", {false, 0.5, 1.0, 0.0, 0.0, 0}, {}, 0.0, 0.0, 0, 0.0},
        {"plain average", {false, 0.5, 1.0, 0.0, 0.0, 0}, {4.0, 8.0}, 1.5, 10.0, 0, 10.0 / 1.5},
        {"skipped inputs leave the sums", {false, 0.5, 1.0, 0.0, 0.0, 2}, {100.0, 100.0, 4.0}, 1.0, 4.0, 0, 4.0},
        {"reciprocal averages the periods", {true, 0.5, 1.0, 0.0, 0.0, 0}, {2.0, 4.0}, 1.5, 0.5, 0, 3.0},
        {"reciprocal ignores a zero", {true, 0.5, 1.0, 0.0, 0.0, 0}, {0.0, 4.0, 0.0}, 1.0, 0.25, 0, 4.0},
        {"reciprocal with a zero value sum", {true, 1.0, 1.0, 1.0, 0.0, 0}, {}, 1.0, 0.0, 0, 0.0},
        {"negative weight sum", {false, 1.0, 1.0, -1.0, 5.0, 0}, {}, -1.0, 5.0, 0, 0.0},
        {"skip count runs out", {true, 0.999, 0.001, 1.0, 1.0 / 192000, 10}, std::vector<double>(10, 50.0), 1.0,
         1.0 / 192000, 0, 192000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WeightedAverage average = c.start;
        for (double x : c.inputs) average.add(x);
        EXPECT_DOUBLE_EQ(average.weightSum, c.weightSum);
        EXPECT_DOUBLE_EQ(average.valueSum, c.valueSum);
        EXPECT_EQ(average.skipCount, c.skipCount);
        EXPECT_DOUBLE_EQ(average.value(), c.value);
    }
}

// The stages' start values: stage 1 begins at the nominal rate and skips ten
// measurements; stage 2 is empty.
void expectStartValues(const InputRateSmoother& smoother, uint32_t rate) {
    EXPECT_TRUE(smoother.stage1().reciprocal);
    EXPECT_EQ(smoother.stage1().decay, 0.999);
    EXPECT_EQ(smoother.stage1().weight, 0.001);
    EXPECT_EQ(smoother.stage1().weightSum, 1.0);
    EXPECT_EQ(smoother.stage1().valueSum, 1.0 / rate);
    EXPECT_EQ(smoother.stage1().skipCount, 10);
    EXPECT_TRUE(smoother.stage2().reciprocal);
    EXPECT_EQ(smoother.stage2().decay, 0.9999);
    EXPECT_EQ(smoother.stage2().weight, 0.0001);
    EXPECT_EQ(smoother.stage2().weightSum, 0.0);
    EXPECT_EQ(smoother.stage2().valueSum, 0.0);
    EXPECT_EQ(smoother.stage2().skipCount, 0);
}

TEST(InputRateSmoother, StartsEmptyAndFollowsTheMeasurements) {
    InputRateSmoother smoother(48000);
    expectStartValues(smoother, 48000);
    EXPECT_EQ(smoother.value(), 0.0);
    // The first ten measurements are skipped by stage 1, whose start value is the nominal rate.
    smoother.add(47000.0);
    EXPECT_DOUBLE_EQ(smoother.value(), 48000.0);
    // Stage 2 forgets slowly: 0.9999^20000 is about 0.135, so a trace of the early inputs remains
    // and the result is compared with a tolerance.
    for (int i = 0; i < 20000; ++i) smoother.add(48010.0);
    EXPECT_NEAR(smoother.value(), 48010.0, 0.5);
    EXPECT_DOUBLE_EQ(smoother.value(), smoother.stage2().value());
}

TEST(InputRateSmoother, RestartIsCarriedOutByTheNextMeasurement) {
    InputRateSmoother smoother(192000);
    for (int i = 0; i < 100; ++i) smoother.add(191990.0);
    ASSERT_GT(smoother.value(), 0.0);
    smoother.requestRestart();
    EXPECT_EQ(smoother.value(), 0.0) << "not yet measured again";
    smoother.requestRestart();  // two requests before a measurement are one restart
    smoother.add(191000.0);
    // Restarted, then fed: stage 1 skipped the input and stage 2 took stage 1's start value.
    EXPECT_EQ(smoother.stage1().skipCount, 9);
    EXPECT_EQ(smoother.stage1().weightSum, 1.0);
    EXPECT_DOUBLE_EQ(smoother.value(), 192000.0);
    // One input since the restart makes this 0 * 0.9999 + 0.0001, so nothing of the first hundred
    // measurements is left.
    EXPECT_DOUBLE_EQ(smoother.stage2().weightSum, 0.0001);
}

}  // namespace
