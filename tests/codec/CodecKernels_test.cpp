// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/AnalysisWindows.h"
#include "codec/BlockFilter.h"
#include "codec/Prediction.h"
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

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A quiet NaN can be multiplied and narrowed to float without raising FE_INVALID. The sample coder
// test feeds it in and then reads that very flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
std::unique_ptr<HistoryRing<T>> emptyHistory() {
    // The empty braces value-initialise the ring, so samples, count and write position start at
    // zero. Tests build on this: one looks at slot 320 after 330 appends and still expects the
    // zero put there here.
    return std::make_unique<HistoryRing<T>>(HistoryRing<T>{});
}

// A history of length L holding the given samples, oldest first.
template <typename T>
std::unique_ptr<HistoryRing<T>> historyOf(int length, const std::vector<T>& samples) {
    // Writing at i modulo length lets later samples overwrite the oldest, as a live ring would.
    // The count is the total ever written and is not capped at the length: 300 samples in a ring
    // of 128 give count 300 and write position 300 - 2 * 128 = 44. The length must fit the ring's
    // sample array.
    auto ring = emptyHistory<T>();
    for (size_t i = 0; i < samples.size(); ++i) ring->samples[i % length] = samples[i];
    ring->count = static_cast<int32_t>(samples.size());
    ring->writeIndex = static_cast<int32_t>(samples.size() % length);
    return ring;
}

// The lags a predictor of length L should see: the last m samples behind
// zeros, the rising window half on the oldest, then the falling half on the
// newest (H values each, from window row `row`), summed per lag with h
// ascending in arithmetic A.
template <typename A, typename T>
std::vector<A> bruteForceLags(const HistoryRing<T>& history, int length, int order, int half, const A* row) {
    // A ring that has wrapped has a count above its length, yet holds no more than length samples.
    const int m = std::min<int>(history.count, length);
    std::vector<A> b(length, A(0));
    for (int j = 0; j < m; ++j) {
        // The oldest of the m samples lies m slots behind the write position, which may be
        // negative, so the length is added before the second modulo. With count 300, length 128
        // and write position 44, j = 0 gives (44 - 128) % 128 = -84, then 44, the slot that would
        // be overwritten next.
        const int index = ((history.writeIndex - m + j) % length + length) % length;
        b[length - m + j] = static_cast<A>(history.samples[index]);
    }
    // The two halves are placed independently, so in a short history they overlap and a sample is
    // scaled twice. With 3 samples, length 320 and half 8, position 317 takes row[0] and then
    // row[32 - 8 + 5] = row[29]. The rising factor comes first; swapping the two could change the
    // rounding, and callers compare the resulting lags exactly.
    for (int pos = 0; pos < length; ++pos) {
        const int rising = pos - (length - m);
        if (rising >= 0 && rising < half) b[pos] *= row[rising];
        const int falling = pos - (length - half);
        if (falling >= 0) b[pos] *= row[kWindowLength - half + falling];
    }
    // Starting h at k keeps b[h - k] inside the array. Plain ascending accumulation in A is part
    // of the reference, since another order of summation could round differently and fail the
    // exact comparisons.
    std::vector<A> r(order + 1, A(0));
    for (int k = 0; k <= order; ++k)
        for (int h = k; h < length; ++h) r[k] += b[h] * b[h - k];
    return r;
}

// Takes the window from the predictor's own table instead of the shared double one, so a float
// predictor is checked with the float values it uses itself. With A = double those float values
// are only widened, which lets the sums run in higher precision over the same window.
template <typename A, typename T, int Order>
std::vector<A> bruteForceLags(const ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history, int row) {
    using Shape = PredictorShape<T, Order>;
    std::vector<A> window(kWindowLength);
    for (int n = 0; n < kWindowLength; ++n)
        window[n] = static_cast<A>(predictor.windowTable[row * kWindowLength + n]);
    return bruteForceLags<A>(history, Shape::kLength, Order, Shape::kWindowHalf, window.data());
}

// Copies lags 0 to Order, Order + 1 values in all, so that they compare directly with the vector
// from bruteForceLags.
template <typename T, int Order>
std::vector<T> lagsOf(const ChannelPredictor<T, Order>& predictor) {
    return std::vector<T>(predictor.lags, predictor.lags + Order + 1);
}

// A fixed seed makes each run repeatable. Values are drawn as double for both sample types and
// then narrowed, so a float history is the rounded form of the double one for the same seed.
template <typename T>
std::vector<T> randomSamples(size_t count, uint32_t seed, double amplitude = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<T> v(count);
    for (T& x : v) x = static_cast<T>(dist(rng));
    return v;
}

// The order-p coefficients solve the normal equations sum_j a[j] r[|i-j|] = r[i].
template <typename T, int Order>
::testing::AssertionResult solvesNormalEquations(const ChannelPredictor<T, Order>& predictor, double tolerance) {
    // The table holds one row of Order + 1 entries per order, so the row of the full order starts
    // at Order * (Order + 1): for order 3 that is entry 12, with rows 4 wide. Coefficients are
    // counted from 1, and a[0] takes no part in the equations.
    const T* a = predictor.coefficientTable + Order * (Order + 1);
    const T* r = predictor.lags;
    for (int i = 1; i <= Order; ++i) {
        double sum = 0.0;
        for (int j = 1; j <= Order; ++j) sum += double(a[j]) * double(r[std::abs(i - j)]);
        // The allowed error is scaled by the lag-0 energy, so one tolerance serves histories of
        // any amplitude and length.
        if (std::fabs(sum - double(r[i])) > tolerance * double(r[0]))
            return ::testing::AssertionFailure() << "equation " << i << ": " << sum << " vs " << r[i];
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- windows

TEST(CodecWindows, RowsRiseToOneAndFallBackSymmetrically) {
    const auto& w = analysisWindows();
    for (int n = 0; n < kWindowLength; ++n) EXPECT_EQ(w[n], 1.0) << "row 0 is all ones, n " << n;
    for (int n = 0; n < kWindowLength; ++n)
        EXPECT_NEAR(w[16 * kWindowLength + n], 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 31.0), 1e-15)
            << "row 16 is the 32-point Hamming window, n " << n;
    // Row k joins the two halves of a 2k-point Hamming window with ones between them. The ends are
    // 0.54 - 0.46 = 0.08 for each k from 1 on, and the cosine divides by 2k - 1, hence 31 for row
    // 16 and 15 for row 8.
    for (int k = 1; k < kWindowRowCount; ++k) {
        const double* row = w.data() + k * kWindowLength;
        EXPECT_DOUBLE_EQ(row[0], 0.08) << "row " << k;
        EXPECT_DOUBLE_EQ(row[kWindowLength - 1], 0.08) << "row " << k;
        for (int n = 0; n < kWindowLength; ++n) {
            // Symmetry is required bit for bit, not within a tolerance. Evaluating the cosine
            // separately for the falling half could miss this by a last bit.
            EXPECT_EQ(row[n], row[kWindowLength - 1 - n]) << "row " << k << " n " << n;
            // The flat part runs from k to 31 - k: for row 8 these are entries 8 to 23, while for
            // row 16 the range is empty and the halves meet.
            if (n >= k && n < kWindowLength - k) {
                EXPECT_EQ(row[n], 1.0) << "row " << k << " n " << n;
            }
        }
    }
    // Row 8 of the float instances, from its double values.
    EXPECT_DOUBLE_EQ(w[8 * kWindowLength + 1], 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi / 15.0));
}

TEST(CodecWindows, EveryPredictorHoldsThemInItsPrecision) {
    const auto& w = analysisWindows();
    auto d15 = std::make_unique<ChannelPredictor<double, 15>>();
    auto d5 = std::make_unique<ChannelPredictor<double, 5>>();
    auto f11 = std::make_unique<ChannelPredictor<float, 11>>();
    auto f3 = std::make_unique<ChannelPredictor<float, 3>>();
    // Float tables must equal the double table rounded once per entry, so a table computed in
    // float arithmetic could fail here. ASSERT stops at the first bad entry, as one wrong row
    // would otherwise report every element.
    for (size_t i = 0; i < w.size(); ++i) {
        ASSERT_EQ(d15->windowTable[i], w[i]);
        ASSERT_EQ(d5->windowTable[i], w[i]);
        ASSERT_EQ(f11->windowTable[i], static_cast<float>(w[i]));
        ASSERT_EQ(f3->windowTable[i], static_cast<float>(w[i]));
    }
    EXPECT_EQ(f11->predictionLimit, 1.5f);
    EXPECT_EQ(d15->resetScale, 128);
}

// ------------------------------------------------------ predictor update

// Which window row a history of m samples is analysed with: the lags match
// a brute-force sum with that row, and differ from the one with the next row.
TEST(CodecPredictorUpdate, ChoosesTheWindowRowByHistoryFill) {
    // The otherRow field is the control of the experiment: if the lags also matched a neighbouring
    // or plausible wrong row, agreement with the right one would prove nothing.
    struct Case {
        int m;
        int row;
        int otherRow;
    };
    // The rows follow the fill m. Up to the order (m = 5 and 15) the full row 16 applies. Above it
    // the row is m / 2 rounded down, capped at 16: 16 and 17 give 8, 31 gives 15, 32 and up give
    // 16. The cases sit on both sides of each switch.
    const Case order15[] = {{5, 16, 2}, {15, 16, 7}, {16, 8, 16}, {17, 8, 16}, {31, 15, 16},
                            {32, 16, 15}, {100, 16, 15}, {128, 16, 15}, {300, 16, 15}};
    // The same rule with order 5 and a cap of 11: m = 5 still takes row 11, m = 6 drops to row 3,
    // 21 gives 10 and 22 reaches the cap. The last case, 90, has wrapped the ring of 64.
    const Case order5[] = {{3, 11, 1}, {5, 11, 2}, {6, 3, 11}, {21, 10, 11}, {22, 11, 10}, {64, 11, 10}, {90, 11, 10}};
    for (const Case& c : order15) {
        auto predictor = std::make_unique<ChannelPredictor<double, 15>>();
        const auto history = historyOf<double>(128, randomSamples<double>(c.m, 10 + c.m));
        updatePredictor(*predictor, *history);
        // Equality is exact, so updatePredictor must window and sum in the very order of
        // bruteForceLags. Rearranging its loops, even in a mathematically equal way, can fail this
        // line.
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.row))) << "m " << c.m;
        EXPECT_NE(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.otherRow))) << "m " << c.m;
        // Correct lags do not prove correct coefficients, so the solution is put back into the
        // equations. The solver may round as it likes within the tolerance.
        EXPECT_TRUE(solvesNormalEquations(*predictor, 1e-9)) << "m " << c.m;
    }
    for (const Case& c : order5) {
        auto predictor = std::make_unique<ChannelPredictor<double, 5>>();
        const auto history = historyOf<double>(64, randomSamples<double>(c.m, 20 + c.m));
        updatePredictor(*predictor, *history);
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.row))) << "m " << c.m;
        EXPECT_NE(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.otherRow))) << "m " << c.m;
        EXPECT_TRUE(solvesNormalEquations(*predictor, 1e-9)) << "m " << c.m;
    }
}

TEST(CodecPredictorUpdate, FloatPredictorsUseRowsEightAndFour) {
    // All four fills stay below the length of 320, where the lags are summed in full each time.
    // Exact equality with the brute-force sum can be asked for only there, as a full history of
    // this predictor goes over to carried sums.
    for (int m : {3, 8, 100, 319}) {
        auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
        const auto history = historyOf<float>(320, randomSamples<float>(m, 30 + m));
        updatePredictor(*predictor, *history);
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<float>(*predictor, *history, 8))) << "m " << m;
        EXPECT_TRUE(solvesNormalEquations(*predictor, 1e-4)) << "m " << m;
    }
    // This predictor matches the direct sum exactly at 32 samples, its length, and at 50, after
    // wrapping, so no carried sums are tolerated here. With 2 samples the history is even shorter
    // than the order.
    for (int m : {2, 4, 31, 32, 50}) {
        auto predictor = std::make_unique<ChannelPredictor<float, 3>>();
        const auto history = historyOf<float>(32, randomSamples<float>(m, 40 + m));
        updatePredictor(*predictor, *history);
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<float>(*predictor, *history, 4))) << "m " << m;
        EXPECT_TRUE(solvesNormalEquations(*predictor, 1e-4)) << "m " << m;
    }
}

TEST(CodecPredictorUpdate, SilenceGivesZeroCoefficientsAndPrediction) {
    auto predictor = std::make_unique<ChannelPredictor<double, 15>>();
    // Silence makes lag 0 zero, and a recursion that divides by it would yield NaN. The 200 zeros
    // overfill the ring of 128, so this is the case of a full history and not of an empty one.
    const auto history = historyOf<double>(128, std::vector<double>(200, 0.0));
    updatePredictor(*predictor, *history);
    for (double a : predictor->coefficientTable) EXPECT_EQ(a, 0.0);
    EXPECT_EQ(predictSample(*predictor, *history), 0.0);

    auto floatPredictor = std::make_unique<ChannelPredictor<float, 11>>();
    const auto floatHistory = historyOf<float>(320, std::vector<float>(400, 0.0f));
    // Repeating the update on a full silent history also covers what one update leaves behind for
    // the next: the carried sums have to stay at zero too.
    for (int i = 0; i < 3; ++i) updatePredictor(*floatPredictor, *floatHistory);
    for (float a : floatPredictor->coefficientTable) EXPECT_EQ(a, 0.0f);
}

// A sine is predicted almost perfectly from its own past.
TEST(CodecPredictorUpdate, PredictsASineFromItsPast) {
    std::vector<double> sine(400);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 38400.0);
    auto predictor = std::make_unique<ChannelPredictor<double, 15>>();
    // The last sample is held back and serves as the value to predict. One period is 38400 / 1000
    // = 38.4 samples, so the 128 kept samples span just over three periods, and the 320 of the
    // float case just over eight.
    const auto history = historyOf<double>(128, std::vector<double>(sine.begin(), sine.end() - 1));
    EXPECT_NEAR(nextPrediction(*predictor, *history), sine.back(), 1e-3);

    std::vector<float> floatSine(sine.begin(), sine.end());
    auto floatPredictor = std::make_unique<ChannelPredictor<float, 11>>();
    const auto floatHistory = historyOf<float>(320, std::vector<float>(floatSine.begin(), floatSine.end() - 1));
    EXPECT_NEAR(nextPrediction(*floatPredictor, *floatHistory), floatSine.back(), 1e-3);
}

// The float main predictor recomputes its lags in full while the history is
// short and at the first full one, then carries the interior sums. Dyadic
// samples with zeros where the window acts keep every sum exact, so all
// orders of summation agree with a double sum.
TEST(CodecPredictorUpdate, FloatInteriorSumsAreRecomputedUntilTheHistoryIsFullThenCarried) {
    constexpr int L = 320;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> eighths(-64, 64);
    std::vector<float> samples(L + 1, 0.0f);
    // Each value is a multiple of 1/8 no larger than 8, so a product is a multiple of 1/64 no
    // larger than 64. At most 296 of them add up to 18944, or 1212416 sixty-fourths, which is
    // below 2^24 and therefore exact in float. The 12 zeros at each end outlast the 8-value window
    // halves even after the history has moved on by a sample.
    for (int i = 12; i < L - 12; ++i) samples[i] = float(eighths(rng)) / 8.0f;
    auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
    const auto exactLags = [&](const HistoryRing<float>& history) {
        std::vector<float> r;
        for (double v : bruteForceLags<double>(*predictor, history, 8)) r.push_back(static_cast<float>(v));
        return r;
    };
    // NaN works as a marker here: if a stale sum entered any lag, that lag would become NaN and
    // compare unequal to everything.
    auto poison = [&](double value) {
        for (double& s : predictor->interiorSums) s = value;
    };

    // 319 samples: the stale sums are ignored even when marked valid.
    auto history = historyOf<float>(L, std::vector<float>(samples.begin(), samples.begin() + 319));
    // Clearing the flag claims that the sums are valid. The update has to go by the history's fill
    // instead, and it must leave the flag set so that the first full history starts from fresh
    // sums.
    predictor->recomputeInterior = false;
    poison(kNaN);
    updatePredictor(*predictor, *history);
    EXPECT_EQ(lagsOf(*predictor), exactLags(*history));
    EXPECT_TRUE(predictor->recomputeInterior);

    // The first full history: recomputed once more.
    appendHistory<float, L>(*history, samples[319]);
    poison(kNaN);
    updatePredictor(*predictor, *history);
    EXPECT_EQ(lagsOf(*predictor), exactLags(*history));
    // Only now is the flag dropped: the sums just computed cover a full ring and can be carried to
    // the next sample.
    EXPECT_FALSE(predictor->recomputeInterior);

    // From then on the carried interior enters every lag.
    appendHistory<float, L>(*history, samples[320]);
    // A recomputation would wipe out this offset, while carried sums pass it on. It must show up
    // as exactly 1 in each lag, which the exact sample values allow.
    for (double& s : predictor->interiorSums) s += 1.0;
    updatePredictor(*predictor, *history);
    std::vector<float> expected = exactLags(*history);
    for (float& r : expected) r += 1.0f;
    EXPECT_EQ(lagsOf(*predictor), expected);
}

TEST(CodecPredictorUpdate, FloatIncrementalLagsFollowADoubleSumOverLongRuns) {
    constexpr int L = 320;
    constexpr int kSamples = 100000;
    auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
    auto history = emptyHistory<float>();
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.3);
    double worst = 0.0;
    for (int i = 0; i < kSamples; ++i) {
        // A slow sine under noise, so the lags are far from zero.
        const double x = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 38400.0) + noise(rng);
        appendHistory<float, L>(*history, static_cast<float>(x));
        // Updating after each append lets the rounding error of the carried sums build up, here
        // over more than 300 passes through the ring.
        updatePredictor(*predictor, *history);
        // The direct sum is costly, so it runs on every seventh sample and on the last. As 7 and
        // 320 share no factor, the checks still reach each write position of the ring in turn.
        if (i % 7 != 0 && i != kSamples - 1) continue;
        // The reference uses the double window, not the predictor's float table, so the bound
        // covers the rounding of the window as well. Errors are taken relative to lag 0, the
        // energy of the windowed history.
        const std::vector<double> exact = bruteForceLags<double>(*history, L, 11, 8, analysisWindows().data() + 8 * 32);
        for (int k = 0; k <= 11; ++k)
            worst = std::max(worst, std::fabs(double(predictor->lags[k]) - exact[k]) / exact[0]);
    }
    EXPECT_LT(worst, 5e-6);
    EXPECT_FALSE(predictor->recomputeInterior);
}

// ------------------------------------------------------------ prediction

TEST(CodecPredictionLimit, FloatGuardReplacesRunawayPredictionsByTheTrend) {
    struct Case {
        float raw, last, before, expected;
    };
    // The guard acts when the magnitude of the raw value exceeds 3. It continues the line through
    // the last two predictions: 1.2 then 1.0 gives 0.8, 0.5 then 0.2 gives -0.1, which crosses
    // zero and becomes 0. Expected trends are written as float expressions because a literal such
    // as 0.8f may differ in the last bit.
    const Case cases[] = {
        {3.5f, 1.0f, 1.2f, (1.0f - 1.2f) + 1.0f},  // the trend, 0.8
        {3.5f, 1.0f, 0.8f, 1.0f},                  // a trend above the last is cut to it
        {3.5f, 0.2f, 0.5f, 0.0f},                  // a trend across zero gives 0
        {-3.5f, -1.0f, -1.2f, (-1.0f + 1.2f) - 1.0f},
        {2.9f, 1.0f, 1.2f, 1.5f},  // below the threshold: only clamped
        {-2.9f, 1.0f, 1.2f, -1.5f},
        {3.0f, 0.2f, 0.5f, 1.5f},  // the threshold itself is not guarded
        {float(kInf), 1.0f, 1.2f, (1.0f - 1.2f) + 1.0f},
        {-float(kInf), 0.3f, 0.3f, 0.3f},
        {1.0f, 0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
        predictor->lastPrediction = c.last;
        predictor->previousPrediction = c.before;
        EXPECT_EQ(limitPrediction(*predictor, c.raw), c.expected) << c.raw << " after " << c.last << ", " << c.before;
        // Each call shifts the two remembered predictions, whether or not the guard acted. The
        // limited result is stored, not the raw value, so a runaway cannot distort the next trend.
        // A second call on the same sample would shift them again.
        EXPECT_EQ(predictor->previousPrediction, c.last);
        EXPECT_EQ(predictor->lastPrediction, c.expected);
    }
}

// Whatever the coefficients give, the prediction stays within +-1.5.
TEST(CodecPredictionLimit, NeverLeavesTheLimit) {
    const double raws[] = {0.0, 1.49, 1.5, 1.51, -1.51, 3.5, -3.5, 1e30, -1e30, kInf, -kInf, kNaN};
    for (double raw : raws) {
        auto d = std::make_unique<ChannelPredictor<double, 15>>();
        const double p = limitPrediction(*d, raw);
        // Both comparisons are false for NaN, so this also rejects a NaN result. The exact check
        // below is skipped for a NaN input for the same reason.
        EXPECT_TRUE(p >= -1.5 && p <= 1.5) << raw;
        if (std::fabs(raw) <= 1.5) {
            EXPECT_EQ(p, raw);
        }
        auto f = std::make_unique<ChannelPredictor<float, 3>>();
        f->lastPrediction = 1.4f;
        f->previousPrediction = -1.4f;  // a trend of 4.2, cut to the last
        const float q = limitPrediction(*f, static_cast<float>(raw));
        EXPECT_TRUE(q >= -1.5f && q <= 1.5f) << raw;
    }
    // Through the whole update: a history that makes the raw prediction huge.
    auto predictor = std::make_unique<ChannelPredictor<double, 5>>();
    std::vector<double> ramp(64);
    // The ramp ends at 63000, so continuing it lands far above the limit. The lower bound on
    // predictSample shows that the clamp really had something to cut. The coefficients come from
    // updatePredictor, which has to run first.
    for (int i = 0; i < 64; ++i) ramp[i] = 1000.0 * i;
    const auto history = historyOf<double>(64, ramp);
    updatePredictor(*predictor, *history);
    EXPECT_GT(predictSample(*predictor, *history), 1.5);
    EXPECT_EQ(limitPrediction(*predictor, predictSample(*predictor, *history)), 1.5);
}

// A NaN prediction becomes exactly +1.5 in both encoders: every decoder
// computes the same value to stay in step, so it is part of the stream.
TEST(CodecPredictionLimit, ANaNPredictionIsPlusTheLimit) {
    auto d = std::make_unique<ChannelPredictor<double, 15>>();
    EXPECT_EQ(limitPrediction(*d, kNaN), 1.5);
    // The nonzero cases tell the clamp from the trend guard. With 1.4 after -1.4 the guard would
    // return 1.4, and with -1.4 after 1.4 it would return -1.4, yet +1.5 is demanded each time.
    // NaN must therefore bypass the guard, and the stored prediction must be a number again.
    for (const float last : {0.0f, 1.4f, -1.4f}) {
        auto f = std::make_unique<ChannelPredictor<float, 11>>();
        f->lastPrediction = last;
        f->previousPrediction = -last;
        EXPECT_EQ(limitPrediction(*f, float(kNaN)), 1.5f) << last;
        EXPECT_EQ(f->lastPrediction, 1.5f);
    }
}

// ----------------------------------------------------------- sample coder

template <typename T>
class CodecSampleCoder : public ::testing::Test {};
using SampleTypes = ::testing::Types<double, float>;
// Each TYPED_TEST of this suite runs once for double and once for float, with TypeParam as the
// sample type.
TYPED_TEST_SUITE(CodecSampleCoder, SampleTypes);

// One sample on an empty history (prediction 0) with the step 2^-10: the
// quotient is the input in steps.
TYPED_TEST(CodecSampleCoder, QuantisesTheQuotientToTheNearestLevel) {
    using T = TypeParam;
    constexpr int Order = CodecConstants<T>::kMainOrder;
    constexpr int L = PredictorShape<T, Order>::kLength;
    // A power of two only shifts the exponent, so scaling a quotient to an input and dividing it
    // back adds no rounding of its own. Halves and ties therefore reach the quantiser exactly.
    constexpr double kStep = 0x1p-10;
    auto quantizer = std::make_unique<Quantizer<T, 1>>(nullptr);
    struct Case {
        const char* name;
        int tier;
        double quotient;
        int32_t index;
        bool floatLevelsOnly = false;
    };
    // The highest index of tier t is 2^(t + 5) - 1: 31 for tier 0, 127 for tier 2, 4095 for tier
    // 7. Larger quotients stop there, and negative ones mirror the positive. Small indices equal
    // the quotient; beyond them levels spread out, so in tier 0 a quotient of 11 is already index
    // 7. Ties go away from zero.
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
        auto predictor = std::make_unique<ChannelPredictor<T, Order>>();
        auto history = emptyHistory<T>();
        // The step is the square root of the residual power times the step factor. Power 1 makes
        // it equal to kStep.
        ChannelQuality<T> quality{T(1), T(kStep), c.tier};
        const QuantizerTier<T>& tier = quantizer->tiers[c.tier];
        const float x = static_cast<float>(c.quotient * kStep);
        // The flags are cleared after the input has been computed, so an invalid operation seen
        // below comes from codeMainSample alone.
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
        // The power follows the quantised residual, not the raw input, and so stays finite for
        // infinite and NaN inputs. Its old value, 1, enters through the decay term. The grouping
        // of the products matters for exact equality.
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
    // The first case is the plain rule, sqrt(4) * 0.25 = 0.5. The others end on the floor of
    // 2^-15, about 3.05e-5: sqrt(1e-12) is only 1e-6, and a NaN or negative power has no usable
    // root. A zero step would make the quotient meaningless.
    const Case cases[] = {
        {T(4), T(0.25), T(0.5)},
        {T(0), T(1), T(0x1p-15)},
        {T(1e-12), T(1), T(0x1p-15)},
        {T(1), T(0), T(0x1p-15)},
        {T(kNaN), T(1), T(0x1p-15)},
        {T(-1), T(1), T(0x1p-15)},
    };
    for (const Case& c : cases) EXPECT_EQ(mainStep(ChannelQuality<T>{c.residualPower, c.stepFactor, 0}), c.step);

    const T divisor = CodecConstants<T>::kQuadDivisor;
    // The larger of the two arguments sets the step, so both orders are tried. The floor of 0.02
    // applies to the result of the division: two steps of 2^-15 end there, while 0.03 over the
    // divisor is kept.
    EXPECT_EQ(quadratureStep(T(1), T(2)), T(2) / divisor);
    EXPECT_EQ(quadratureStep(T(3), T(2)), T(3) / divisor);
    EXPECT_EQ(quadratureStep(T(0x1p-15), T(0x1p-15)), T(0.02));
    EXPECT_EQ(quadratureStep(T(0.03), T(0.001)), T(0.03) / divisor);
}

TEST(CodecSampleCoder, HistoryWrapsAtItsLength) {
    auto ring = emptyHistory<float>();
    // After 330 appends the last ten values, 320 to 329, have replaced slots 0 to 9. Slot 10 holds
    // the oldest sample still present, and the count goes on past the length.
    for (int i = 0; i < 330; ++i) appendHistory<float, 320>(*ring, float(i));
    EXPECT_EQ(ring->writeIndex, 10);
    EXPECT_EQ(ring->count, 330);
    EXPECT_EQ(ring->samples[9], 329.0f);
    EXPECT_EQ(ring->samples[10], 10.0f);
    EXPECT_EQ(ring->samples[320], 0.0f) << "beyond the length nothing is written";

    auto doubles = emptyHistory<double>();
    // One more increment would overflow a signed integer. The write position is set to the last
    // slot of the shorter ring of 64, so the same append also shows the wrap to 0.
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
    // The nested casts repeat the rounding after each addition. A sum kept in double and rounded
    // once at the end could differ in its last bit.
    EXPECT_EQ(sum, static_cast<float>(static_cast<float>(static_cast<float>(0.0 + 0.1 * 0.1) + 0.1 * 0.1) + 0.1 * 0.1));
    float floatSum = 0.0f;
    for (int i = 0; i < 3; ++i) floatSum = accumulatePower(floatSum, 0.1f);
    EXPECT_EQ(floatSum, ((0.0f + 0.1f * 0.1f) + 0.1f * 0.1f) + 0.1f * 0.1f);
}

// ---------------------------------------------------------- block filter

TEST(CodecBlockFilter, SmootherGainFollowsTheControlValue) {
    // Control values up to and including 1 leave the gain at exactly 1. Above that it falls
    // strictly and flattens out near 40 / 121, about 0.33, so even a huge control value does not
    // mute the signal.
    EXPECT_EQ(smootherGain(0.0f), 1.0f);
    EXPECT_EQ(smootherGain(0.99f), 1.0f);
    EXPECT_EQ(smootherGain(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(smootherGain(2.0f), 0.91571277f);
    float previous = 1.0f;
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
    // The two signs are treated differently. From 4e27 in magnitude a value is reset to 0, but
    // just below that -3.95e27 is raised to -3.9e27, while +3.95e27 passes unchanged. Ordinary
    // values must come through untouched.
    const Case cases[] = {
        {kNaN, 0.0},       {4e27, 0.0},    {5e30, 0.0},        {kInf, 0.0},     {-kInf, 0.0},
        {-4e27, 0.0},      {-3.95e27, -3.9e27}, {-3.9e27, -3.9e27}, {3.95e27, 3.95e27}, {-1.0, -1.0},
        {0.25, 0.25},
    };
    for (const Case& c : cases) {
        BlockFilterState s{};
        // Each state member gets the same bad value, so a member left out of guardFilterState
        // shows up as a failed check of its own.
        s.smoothed = s.highEnvelope = s.bandEnvelope = static_cast<float>(c.value);
        for (double& v : s.bandInput) v = c.value;
        for (double& v : s.bandOutput) v = c.value;
        s.highInput = s.highOutput = c.value;
        guardFilterState(s);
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

std::vector<float> tone(double hz, size_t n, double amplitude = 0.5) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / 38400.0));
    return v;
}

// Sums in double so that adding thousands of small squares loses little. The count must not be
// zero, as the mean would then be 0 / 0.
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
    // The tone is filtered in two calls on one state. If the state were not carried over, the
    // smoother would engage again at sample 2048, where the comparison begins.
    filterEncoderBlock(mid, out.data(), 2048);
    filterEncoderBlock(mid, out.data() + 2048, 2048);
    // Once the envelopes have settled.
    for (size_t i = 2048; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << i;
    EXPECT_NE(out[3], in[3]) << "the smoother is engaged while the envelopes rise";

    BlockFilterState high{};
    std::vector<float> hiss = tone(15000.0, 4096);
    filterEncoderBlock(high, hiss.data(), 4096);
    // Both levels are taken over the second half, after the start-up phase. The temporary tone
    // lives until the end of the full expression, so its pointer stays valid inside rms.
    EXPECT_LT(rms(hiss.data() + 2048, 2048), 0.5 * rms(tone(15000.0, 4096).data() + 2048, 2048));
}

TEST(CodecBlockFilter, BadSamplesPoisonOnlyTheirOwnBlock) {
    BlockFilterState s{};
    std::vector<float> block = tone(1000.0, 408);
    block[100] = float(kInf);
    block[200] = float(kNaN);
    filterEncoderBlock(s, block.data(), 408);
    std::vector<float> next = tone(1000.0, 408);
    // The second block is good but starts from the state that the bad one left. In a recursive
    // filter a NaN would otherwise feed back into each later output. The output of the first block
    // is deliberately not checked.
    filterEncoderBlock(s, next.data(), 408);
    for (float x : next) ASSERT_TRUE(std::isfinite(x));
    EXPECT_TRUE(std::isfinite(s.smoothed) && std::isfinite(s.highOutput) && std::isfinite(s.bandOutput[0]));
}

}  // namespace
