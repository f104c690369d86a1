// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Prediction.h"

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

#include "tests/codec/Histories.h"

namespace {

using codectest::emptyHistory;
using codectest::historyOf;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The lags a predictor of length L should see: the last m samples behind
// zeros, the rising window half on the oldest, then the falling half on the
// newest (H values each, from window row `row`), summed per lag with h
// ascending in arithmetic A.
template <typename A, typename T>
std::vector<A> bruteForceLags(const HistoryRing<T>& history, int length, int order, int half, const A* row) {
    const int m = std::min<int>(history.count, length);
    std::vector<A> b(length, A(0));
    for (int j = 0; j < m; ++j) {
        const int index = ((history.writeIndex - m + j) % length + length) % length;
        b[length - m + j] = static_cast<A>(history.samples[index]);
    }
    for (int pos = 0; pos < length; ++pos) {
        const int rising = pos - (length - m);
        if (rising >= 0 && rising < half) b[pos] *= row[rising];
        const int falling = pos - (length - half);
        if (falling >= 0) b[pos] *= row[kWindowLength - half + falling];
    }
    std::vector<A> r(order + 1, A(0));
    for (int k = 0; k <= order; ++k)
        for (int h = k; h < length; ++h) r[k] += b[h] * b[h - k];
    return r;
}

template <typename A, typename T, int Order>
std::vector<A> bruteForceLags(const ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history, int row) {
    using Shape = PredictorShape<T, Order>;
    std::vector<A> window(kWindowLength);
    for (int n = 0; n < kWindowLength; ++n)
        window[n] = static_cast<A>(predictor.windowTable[row * kWindowLength + n]);
    return bruteForceLags<A>(history, Shape::kLength, Order, Shape::kWindowHalf, window.data());
}

template <typename T, int Order>
std::vector<T> lagsOf(const ChannelPredictor<T, Order>& predictor) {
    return std::vector<T>(predictor.lags, predictor.lags + Order + 1);
}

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
    const T* a = predictor.coefficientTable + Order * (Order + 1);
    const T* r = predictor.lags;
    for (int i = 1; i <= Order; ++i) {
        double sum = 0.0;
        for (int j = 1; j <= Order; ++j) sum += double(a[j]) * double(r[std::abs(i - j)]);
        if (std::fabs(sum - double(r[i])) > tolerance * double(r[0]))
            return ::testing::AssertionFailure() << "equation " << i << ": " << sum << " vs " << r[i];
    }
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------ predictor update

// Which window row a history of m samples is analysed with: the lags match
// a brute-force sum with that row, and differ from the one with the next row.
TEST(CodecPredictorUpdate, ChoosesTheWindowRowByHistoryFill) {
    struct Case {
        int m;
        int row;
        int otherRow;
    };
    const Case order15[] = {{5, 16, 2}, {15, 16, 7}, {16, 8, 16}, {17, 8, 16}, {31, 15, 16},
                            {32, 16, 15}, {100, 16, 15}, {128, 16, 15}, {300, 16, 15}};
    const Case order5[] = {{3, 11, 1}, {5, 11, 2}, {6, 3, 11}, {21, 10, 11}, {22, 11, 10}, {64, 11, 10}, {90, 11, 10}};
    for (const Case& c : order15) {
        auto predictor = std::make_unique<ChannelPredictor<double, 15>>();
        const auto history = historyOf<double>(128, randomSamples<double>(c.m, 10 + c.m));
        updatePredictor(*predictor, *history);
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.row))) << "m " << c.m;
        EXPECT_NE(lagsOf(*predictor), (bruteForceLags<double>(*predictor, *history, c.otherRow))) << "m " << c.m;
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
    for (int m : {3, 8, 100, 319}) {
        auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
        const auto history = historyOf<float>(320, randomSamples<float>(m, 30 + m));
        updatePredictor(*predictor, *history);
        EXPECT_EQ(lagsOf(*predictor), (bruteForceLags<float>(*predictor, *history, 8))) << "m " << m;
        EXPECT_TRUE(solvesNormalEquations(*predictor, 1e-4)) << "m " << m;
    }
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
    const auto history = historyOf<double>(128, std::vector<double>(200, 0.0));
    updatePredictor(*predictor, *history);
    for (double a : predictor->coefficientTable) EXPECT_EQ(a, 0.0);
    EXPECT_EQ(predictSample(*predictor, *history), 0.0);

    auto floatPredictor = std::make_unique<ChannelPredictor<float, 11>>();
    const auto floatHistory = historyOf<float>(320, std::vector<float>(400, 0.0f));
    for (int i = 0; i < 3; ++i) updatePredictor(*floatPredictor, *floatHistory);
    for (float a : floatPredictor->coefficientTable) EXPECT_EQ(a, 0.0f);
}

// A sine is predicted almost perfectly from its own past.
TEST(CodecPredictorUpdate, PredictsASineFromItsPast) {
    std::vector<double> sine(400);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 38400.0);
    auto predictor = std::make_unique<ChannelPredictor<double, 15>>();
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
    for (int i = 12; i < L - 12; ++i) samples[i] = float(eighths(rng)) / 8.0f;
    auto predictor = std::make_unique<ChannelPredictor<float, 11>>();
    const auto exactLags = [&](const HistoryRing<float>& history) {
        std::vector<float> r;
        for (double v : bruteForceLags<double>(*predictor, history, 8)) r.push_back(static_cast<float>(v));
        return r;
    };
    auto poison = [&](double value) {
        for (double& s : predictor->interiorSums) s = value;
    };

    // 319 samples: the stale sums are ignored even when marked valid.
    auto history = historyOf<float>(L, std::vector<float>(samples.begin(), samples.begin() + 319));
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
    EXPECT_FALSE(predictor->recomputeInterior);

    // From then on the carried interior enters every lag.
    appendHistory<float, L>(*history, samples[320]);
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
        updatePredictor(*predictor, *history);
        if (i % 7 != 0 && i != kSamples - 1) continue;
        const std::vector<double> exact = bruteForceLags<double>(*history, L, 11, 8, analysisWindows().data() + 8 * 32);
        for (int k = 0; k <= 11; ++k)
            worst = std::max(worst, std::fabs(double(predictor->lags[k]) - exact[k]) / exact[0]);
    }
    EXPECT_LT(worst, 5e-6);
    EXPECT_FALSE(predictor->recomputeInterior);
}

// Each lag's edges are its own single-precision sums with h ascending, lag k
// of group g = k / 4 from h = max(4g, k) to 4g + 11 and from 308 to 319, then
// (interior + low) + high; the interior moves on by b[308] b[308-k] less
// b[4g+12] b[4g+12-k]. Samples of every magnitude (tiny, huge, zeros, mixed
// signs) so that any other order or rounding shows in some bit.
TEST(CodecPredictorUpdate, FloatIncrementalLagsSumEachLagsEdgesInItsOwnOrder) {
    constexpr int L = 320;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-140, 60);
    const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    int checked = 0;
    for (int run = 0; run < 400; ++run) {
        std::vector<float> b(L);
        for (float& v : b) v = run % 4 == 3 && rng() % 3 == 0 ? 0.0f : std::ldexp(unit(rng), exponent(rng) * (run % 2));
        for (const bool recompute : {false, true}) {
            double interior[12];
            double carried[12];
            for (int k = 0; k < 12; ++k) interior[k] = carried[k] = double(unit(rng)) * std::ldexp(1.0, exponent(rng));
            float lags[12];
            incrementalAutocorrelation(b.data(), carried, recompute, lags);
            for (int k = 0; k < 12; ++k) {
                const int g = k / 4;
                if (recompute) {
                    float sum = 0.0f;
                    for (int h = 4 * g + 12; h < 308; ++h) sum += b[h] * b[h - k];
                    interior[k] = sum;
                }
                float low = 0.0f;
                for (int h = std::max(4 * g, k); h < 4 * g + 12; ++h) low += b[h] * b[h - k];
                float high = 0.0f;
                for (int h = 308; h < L; ++h) high += b[h] * b[h - k];
                const float lag = (float(interior[k]) + low) + high;
                const double moved = interior[k] + double(b[308] * b[308 - k] - b[4 * g + 12] * b[4 * g + 12 - k]);
                ASSERT_EQ(bits(lags[k]), bits(lag)) << "lag " << k << " run " << run;
                ASSERT_EQ(std::bit_cast<uint64_t>(carried[k]), std::bit_cast<uint64_t>(moved)) << "lag " << k;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 400 * 2 * 12);
}

// ------------------------------------------------------------ prediction

TEST(CodecPredictionLimit, FloatGuardReplacesRunawayPredictionsByTheTrend) {
    struct Case {
        float raw, last, before, expected;
    };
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
    for (const float last : {0.0f, 1.4f, -1.4f}) {
        auto f = std::make_unique<ChannelPredictor<float, 11>>();
        f->lastPrediction = last;
        f->previousPrediction = -last;
        EXPECT_EQ(limitPrediction(*f, float(kNaN)), 1.5f) << last;
        EXPECT_EQ(f->lastPrediction, 1.5f);
    }
}

}  // namespace
