// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/CodecKernels.h"

#include "codec/RingCopy.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

// The block pre-filter's two single-precision constants, by their bits.
constexpr float kSmootherScale = std::bit_cast<float>(0x3FE8BA2Eu);  // 1.81818175
// The difference 1 - 0.99f keeps its rounding error and so lies a few steps below the float
// nearest to 0.01. Writing 0.01f here would change both envelopes.
constexpr float kEnvelopeGain = std::bit_cast<float>(0x3C23D700u);   // 1 - 0.99f
constexpr float kEnvelopeDecay = 0.99f;
// Bounds the control value: with the high envelope at its ceiling of 1, t reaches at most about
// 1000 x 1.818 = 1818.
constexpr float kBandEnvelopeFloor = 0.001f;

template <typename T>
constexpr bool kIsFloat = std::is_same_v<T, float>;

}  // namespace

// Row k rises over its first k values, stays at 1 in the middle and falls over its last k, so row
// 0 is all ones and row 16 has no flat part. Row 8 starts at 0.08 and reaches about 0.99 at n = 7.
const std::array<double, kWindowRowCount * kWindowLength>& analysisWindows() noexcept {
    static const std::array<double, kWindowRowCount * kWindowLength> windows = [] {
        std::array<double, kWindowRowCount * kWindowLength> w{};
        for (int k = 0; k < kWindowRowCount; ++k) {
            double* row = w.data() + k * kWindowLength;
            for (int n = 0; n < kWindowLength; ++n) row[n] = 1.0;
            for (int n = 0; n < k; ++n)
                row[n] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / (2 * k - 1));
            // Mirrors the values already stored instead of taking the cosine again, so the two
            // halves are equal to the last bit.
            for (int n = kWindowLength - k; n < kWindowLength; ++n) row[n] = row[kWindowLength - 1 - n];
        }
        return w;
    }();
    return windows;
}

// Entry 64 exists so that interpolation from entry 63 has an upper neighbour. Each power is
// computed in double and rounded once to T.
template <typename T>
const std::array<T, 65>& stepPowerTable() noexcept {
    static const std::array<T, 65> table = [] {
        std::array<T, 65> t{};
        for (int i = 0; i <= 64; ++i) t[i] = static_cast<T>(std::exp2(i / 64.0));
        return t;
    }();
    return table;
}

template <typename T, int Order>
ChannelPredictor<T, Order>::ChannelPredictor() noexcept
    : workArea{},
      coefficientTable{},
      predictionLimit(kPredictionLimit<T>),
      resetScale(128),
      windowTable{},
      lags{},
      interiorSums{},
      // Valid sums need a full history first.
      recomputeInterior(true),
      lastPrediction(0.0f),
      previousPrediction(0.0f) {
    // Each predictor holds its own copy of the windows, rounded once from double to T, so applying
    // a window multiplies within one precision.
    const auto& windows = analysisWindows();
    for (size_t i = 0; i < windows.size(); ++i) windowTable[i] = static_cast<T>(windows[i]);
}

namespace {

// b[L-m..L-1] = the last m samples, oldest first; zeros before them.
template <typename T, int L>
void loadAnalysisBuffer(T* b, const HistoryRing<T>& history, int m) noexcept {
    std::fill(b, b + (L - m), T(0));
    // With 0 <= m <= L the start is at least -L, so one addition of L brings it back into the
    // ring. For L = 128, writeIndex = 5 and m = 10 the start is -5, hence 123: slots 123 to 127
    // come first, then 0 to 4.
    int index = history.writeIndex - m;
    if (index < 0) index += L;
    copyFromRing(history.samples, L, index, m, b + (L - m));
}

// Rising half on the oldest samples, then the falling half on the newest.
template <typename T, int Order>
void applyWindow(ChannelPredictor<T, Order>& predictor, int m) noexcept {
    using Shape = PredictorShape<T, Order>;
    constexpr int L = Shape::kLength;
    constexpr int H = Shape::kWindowHalf;
    // For the lengths where the row depends on m, it fits the taper to the samples present. In the
    // order-15 predictor m = 20 picks row 10, which shapes the oldest ten and the newest ten
    // samples and multiplies the rest of both halves by 1.
    const T* w = predictor.windowTable + Shape::windowRow(m) * kWindowLength;
    T* b = predictor.workArea;
    // With m < H this runs past b[L-1], at m = 0 and H = 16 as far as b[L+15]. That is the last
    // element of the scratch, so kWindowSpill must not be less than the largest H.
    for (int j = 0; j < H; ++j) b[L - m + j] *= w[j];
    for (int j = 0; j < H; ++j) b[L - H + j] *= w[kWindowLength - H + j];
}

// r[k] = sum of b[h] b[h-k], h ascending, one accumulator per lag.
template <typename T, int L, int P>
void fullAutocorrelation(const T* b, T* r) noexcept {
    T acc[P + 1] = {};
    // While h < P, a lag above h would reach before the start of the buffer, so the inner loop
    // stops at k = h.
    for (int h = 0; h < P; ++h)
        for (int k = 0; k <= h; ++k) acc[k] += b[h] * b[h - k];
    for (int h = P; h < L; ++h)
        for (int k = 0; k <= P; ++k) acc[k] += b[h] * b[h - k];
    std::copy(acc, acc + P + 1, r);
}

// The float main predictor with a full history: the edges where the window
// acts are summed afresh, the interior between them is carried over and
// moved on by one sample.
void incrementalAutocorrelation(ChannelPredictor<float, 11>& predictor) noexcept {
    constexpr int kHighEdge = 308;
    constexpr int kLength = 320;
    const float* b = predictor.workArea;
    for (int k = 0; k < kIncrementalLagCount; ++k) {
        const int g = k / 4;
        // Lags are handled in groups of four with one interior start each. For k = 5, g is 1: the
        // low edge covers h = 5 to 15, the interior 16 to 307 and the high edge 308 to 319. Both
        // factors of every interior product then lie in b[9..307], clear of the eight windowed
        // samples at each end.
        const int lowEnd = 4 * g + 12;  // the interior starts here
        double interior;
        if (predictor.recomputeInterior) {
            float acc = 0.0f;
            for (int h = lowEnd; h < kHighEdge; ++h) acc += b[h] * b[h - k];
            interior = acc;
        } else {
            // The carried sum has its own rounding history and need not equal a fresh sum bit for
            // bit. Encoder and decoder must therefore recompute at the same samples.
            interior = predictor.interiorSums[k];
        }
        float low = 0.0f;
        for (int h = std::max(4 * g, k); h < lowEnd; ++h) low += b[h] * b[h - k];
        float high = 0.0f;
        for (int h = kHighEdge; h < kLength; ++h) high += b[h] * b[h - k];
        predictor.lags[k] = (static_cast<float>(interior) + low) + high;
        // One sample later everything sits one place lower in the buffer, so the product now at h
        // = 308 joins the interior and the one at lowEnd drops out. The difference is taken in
        // float and only then added to the double sum; this order affects the rounding.
        const float entering = b[kHighEdge] * b[kHighEdge - k];
        const float leaving = b[lowEnd] * b[lowEnd - k];
        predictor.interiorSums[k] = interior + static_cast<double>(entering - leaving);
    }
    predictor.recomputeInterior = false;
}

// Levinson-Durbin: row i of the table is the order-i predictor.
template <typename T, int P>
void levinsonDurbin(T* table, const T* r) noexcept {
    constexpr int kStride = P + 1;
    constexpr T F = CodecConstants<T>::kDivisorFloor;
    // The floor keeps the reciprocal finite on silence: with all lags zero, every coefficient
    // becomes 0. Multiplying by the reciprocal rounds differently from a direct division, so the
    // two forms are not interchangeable.
    T k = r[1] * (T(1) / floorAt(r[0], F));
    table[kStride + 1] = k;
    T error = (T(1) - k * k) * r[0];
    for (int i = 2; i <= P; ++i) {
        // Each order gets its own row because current[j] needs both previous[j] and previous[i -
        // j], which an update in place would overwrite. For r = 1, 0.5, 0.25 row 1 holds 0.5 with
        // error 0.75, and row 2 holds 0.5 and 0.
        const T* previous = table + (i - 1) * kStride;
        T* current = table + i * kStride;
        T acc = T(0);
        for (int j = 1; j < i; ++j) acc += previous[j] * r[i - j];
        k = (r[i] - acc) * (T(1) / floorAt(error, F));
        for (int j = 1; j < i; ++j) current[j] = previous[j] - k * previous[i - j];
        current[i] = k;
        error = (T(1) - k * k) * error;
    }
}

}  // namespace

// Must run exactly once per appended sample in the float main predictor: a second call on the same
// history would move the interior sums on twice. Whoever replaces the contents of a full ring must
// also set recomputeInterior.
template <typename T, int Order>
void updatePredictor(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept {
    using Shape = PredictorShape<T, Order>;
    constexpr int L = Shape::kLength;
    const int m = std::clamp<int32_t>(history.count, 0, L);
    T* b = predictor.workArea;
    if constexpr (Shape::kIncremental) {
        static_assert(Order + 1 == kIncrementalLagCount);
        // The flag stays set through the short passes and is still set on the first full one,
        // which loads the whole buffer and sums the interior afresh. Only after that pass do the
        // shorter loads begin.
        predictor.recomputeInterior = predictor.recomputeInterior || m < L;
        if (predictor.recomputeInterior) {
            loadAnalysisBuffer<T, L>(b, history, m);
        } else {
            // Only the edges and the two update products are read.
            constexpr int kLowEnd = 21;
            // The low edge and the leaving products read up to b[20], the high edge and the
            // entering products down to b[308 - 11] = b[297]. Values between the two loaded runs
            // are left over from earlier calls, so widening an edge or adding a lag means widening
            // these runs too.
            constexpr int kHighStart = 296;
            // In a full ring the next slot to write holds the oldest sample, which belongs at
            // b[0].
            const int w = history.writeIndex;
            copyFromRing(history.samples, L, w, kLowEnd, b);
            copyFromRing(history.samples, L, (w + kHighStart) % L, L - kHighStart, b + kHighStart);
        }
        applyWindow(predictor, m);
        if (m < L) {
            fullAutocorrelation<T, L, Order>(b, predictor.lags);
            predictor.recomputeInterior = true;
        } else {
            incrementalAutocorrelation(predictor);
        }
    } else {
        loadAnalysisBuffer<T, L>(b, history, m);
        applyWindow(predictor, m);
        fullAutocorrelation<T, L, Order>(b, predictor.lags);
    }
    levinsonDurbin<T, Order>(predictor.coefficientTable, predictor.lags);
}

// Coefficient 1 goes with the newest sample, and the index wraps at L, not at the ring's capacity.
// The sample count is not consulted: in a short history unwritten slots enter the sum, so both
// ends must hold the same values there.
template <typename T, int Order>
T predictSample(const ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept {
    constexpr int L = PredictorShape<T, Order>::kLength;
    const T* a = predictor.coefficientTable + Order * (Order + 1);
    T acc = T(0);
    int index = history.writeIndex;
    for (int k = 1; k <= Order; ++k) {
        index = index == 0 ? L - 1 : index - 1;
        acc += a[k] * history.samples[index];
    }
    return acc;
}

template <typename T, int Order>
T limitPrediction(ChannelPredictor<T, Order>& predictor, T raw) noexcept {
    T p = raw;
    if constexpr (CodecConstants<T>::kPredictionGuard) {
        // A runaway prediction is replaced by the trend of the last two, but
        // never beyond the last one and never across zero.
        const float last = predictor.lastPrediction;
        // With last = 1.0 and the one before 1.2, a raw value of 5 becomes the trend 0.8. With 1.2
        // after 1.0 the trend 1.4 would grow, so 1.2 is repeated; with 0.2 after 0.9 the trend is
        // -0.5, so the result is 0. Raw values between the limit and 3 are only clamped, and a NaN
        // fails this test and goes on to the clamp.
        if (std::fabs(p) > kPredictionGuardThreshold) {
            const float trend = (last - predictor.previousPrediction) + last;
            if (last * trend < 0.0f)
                p = 0.0f;
            else if (std::fabs(trend) > std::fabs(last))
                p = last;
            else
                p = trend;
        }
        // Shifts on every call, whether or not the guard acted, and before lastPrediction takes
        // the new value below.
        predictor.previousPrediction = last;
    }
    const T limit = predictor.predictionLimit;
    // A NaN prediction (coefficients gone infinite when the prediction error
    // fell below zero) must end at +limit, as every decoder computes it:
    // min and max give their first operand on an unordered comparison. Do not
    // reorder the operands, nor write this as std::clamp or two comparisons,
    // which would give -limit or keep the NaN and part ways with decoders.
    p = std::max(-limit, std::min(limit, p));
    if constexpr (CodecConstants<T>::kPredictionGuard) predictor.lastPrediction = p;
    return p;
}

// Advances predictor state in both the update and the limiter, so call it once per sample, with
// the previous sample already appended.
template <typename T, int Order>
T nextPrediction(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept {
    updatePredictor(predictor, history);
    return limitPrediction(predictor, predictSample(predictor, history));
}

// The floor also keeps the step above zero when the residual power is 0, so the division in
// quantizeResidual stays defined.
template <typename T>
T mainStep(const ChannelQuality<T>& quality) noexcept {
    return floorAt(std::sqrt(quality.residualPower) * quality.stepFactor, kStepFloor<T>);
}

// Steps of 0.1 and 0.05 give 0.1 / 1.4142, about 0.0707. Steps of 0.02 would give 0.0141 and end
// at the floor of 0.02.
template <typename T>
T quadratureStep(T step0, T step1) noexcept {
    return floorAt(std::max(step0, step1) / CodecConstants<T>::kQuadDivisor, kQuadStepFloor<T>);
}

template <typename T>
int32_t quantizeResidual(const QuantizerTier<T>& tier, float x, T prediction, T step) noexcept {
    T quotient = (static_cast<T>(x) - prediction) / step;
    // Must come before the clamp, which would let a NaN through to the rounding. As an ordinary
    // case, x = 0.3, prediction 0.1 and step 0.07 give 2.86, which rounds to 3 before the tier
    // maps it.
    if (std::isnan(quotient)) quotient = T(0);
    quotient = std::clamp(quotient, -kQuotientLimit<T>, kQuotientLimit<T>);
    long q;
    if constexpr (kIsFloat<T>)
        q = std::lroundf(quotient);
    else
        q = std::lround(quotient);
    return tier.quantize(static_cast<int32_t>(q));
}

template <typename T>
T reconstructResidual(const QuantizerTier<T>& tier, int32_t index, T step) noexcept {
    return tier.reconstruct(index) * step;
}

template <typename T>
void updateResidualPower(ChannelQuality<T>& quality, T residual) noexcept {
    using C = CodecConstants<T>;
    // Uses the quantised residual, since a receiver knows no other. In double, power 0.04 and
    // residual 0.1 give 0.001 + 0.036 = 0.037. The grouping of the products is part of the
    // rounding.
    quality.residualPower = (C::kPowerGain * residual) * residual + C::kPowerDecay * quality.residualPower;
}

// Wraps at the channel's own length, which must match the L that the predictor reads with. The
// count stops at its maximum rather than overflow, as readers only need to know whether the ring
// is full.
template <typename T, int Length>
void appendHistory(HistoryRing<T>& history, T sample) noexcept {
    const int32_t w = history.writeIndex;
    history.samples[w] = sample;
    if (history.count < std::numeric_limits<int32_t>::max()) ++history.count;
    history.writeIndex = w + 1 == Length ? 0 : w + 1;
}

template <typename T, int Order>
CodedSample<T> codeMainSample(ChannelPredictor<T, Order>& predictor, HistoryRing<T>& history,
                              ChannelQuality<T>& quality, const QuantizerTier<T>& tier, float x) noexcept {
    const T prediction = nextPrediction(predictor, history);
    // The step comes from the power before this sample is counted, because a decoder needs it to
    // turn the index into a residual. Updating the power first would make the two ends disagree.
    const T step = mainStep(quality);
    const int32_t index = quantizeResidual(tier, x, prediction, step);
    const T residual = reconstructResidual(tier, index, step);
    updateResidualPower(quality, residual);
    // The history takes the reconstruction and not x, so the next prediction starts from what the
    // receiver also has.
    const T y = residual + prediction;
    appendHistory<T, PredictorShape<T, Order>::kLength>(history, y);
    return {index, step, y};
}

// Works as codeMainSample does, but keeps no residual power: nothing apart from the predictor and
// the history changes here.
template <typename T, int Order>
CodedSample<T> codeQuadratureSample(ChannelPredictor<T, Order>& predictor, HistoryRing<T>& history,
                                    const QuantizerTier<T>& tier, T step0, T step1, float x) noexcept {
    const T prediction = nextPrediction(predictor, history);
    const T step = quadratureStep(step0, step1);
    const int32_t index = quantizeResidual(tier, x, prediction, step);
    const T y = reconstructResidual(tier, index, step) + prediction;
    appendHistory<T, PredictorShape<T, Order>::kLength>(history, y);
    return {index, step, y};
}

// The double instance widens the sum, adds in double and rounds back to float at every sample.
// Keeping a double total across samples would give other results.
template <typename T>
float accumulatePower(float power, T y) noexcept {
    if constexpr (kIsFloat<T>)
        return power + y * y;
    else
        return static_cast<float>(static_cast<double>(power) + y * y);
}

float smootherGain(float t) noexcept {
    // The two branches meet at t = 1, where g = 20 / 20 = 1. The last line equals 1 - (1 - g)^2: t
    // = 3 gives g = 0.571 and a result of about 0.816, and for large t the result nears 0.33.
    if (t < 1.0f) return 1.0f;
    const float g = (18.0f + t + t) / (11.0f * t + 9.0f);
    return g + (1.0f - g) * g;
}

namespace {

template <typename V>
V guardFilterValue(V v) noexcept {
    // Written as a negated range test so that a NaN, for which both comparisons are false, also
    // ends at 0.
    if (!(v > V(-4e27) && v < V(4e27))) return V(0);
    if (v < V(-3.9e27)) return V(-3.9e27);
    return v;
}

}  // namespace

void guardFilterState(BlockFilterState& s) noexcept {
    s.smoothed = guardFilterValue(s.smoothed);
    s.highEnvelope = guardFilterValue(s.highEnvelope);
    s.bandEnvelope = guardFilterValue(s.bandEnvelope);
    for (double& v : s.bandInput) v = guardFilterValue(v);
    for (double& v : s.bandOutput) v = guardFilterValue(v);
    s.highInput = guardFilterValue(s.highInput);
    s.highOutput = guardFilterValue(s.highOutput);
}

// A smoother that engages when the high band, scaled by kSmootherScale,
// outweighs the mid band; the two envelopes follow a first-order high-pass
// and a band-pass of the unfiltered input.
void filterEncoderBlock(BlockFilterState& s, float* samples, uint32_t count) noexcept {
    guardFilterState(s);
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // Uses the envelopes left by the previous sample; this one enters them further down.
        // Envelopes of 0.1 for the band and 0.2 for the high part give t of about 3.64.
        const float t = (1.0f / floorAt(s.bandEnvelope, kBandEnvelopeFloor)) * kSmootherScale * s.highEnvelope;
        const float gain = smootherGain(t);
        s.smoothed = gain * (x - s.smoothed) + s.smoothed;
        samples[i] = s.smoothed;

        const double u = x / 1.644764842;
        // A constant input cancels in u - highInput, so only changes feed the high envelope.
        const double w = (u - s.highInput) + 0.2159792992 * s.highOutput;
        s.highEnvelope =
            std::min(kEnvelopeDecay * s.highEnvelope + kEnvelopeGain * std::fabs(static_cast<float>(w)), 1.0f);

        const double* V = s.bandInput;
        const double* Y = s.bandOutput;
        const double v = x / 28.70646992;
        // V[0] and Y[0] are one sample old, V[3] and Y[3] four. The input part is v - 2 V[1] +
        // V[3], which vanishes for a constant input and for one that alternates in sign at every
        // sample.
        const double y = v - 2.0 * V[1] + 2.465807258 * Y[2] - 4.2731170649 * Y[1] + 3.3547207868 * Y[0] + V[3] -
                         0.548193795 * Y[3];
        s.bandEnvelope =
            std::min(kEnvelopeDecay * s.bandEnvelope + kEnvelopeGain * std::fabs(static_cast<float>(y)), 1.0f);

        s.highInput = u;
        s.highOutput = w;
        // Shifts from the oldest end so that each value is moved before it is overwritten. It has
        // to follow the computation of y, which needs the old positions.
        for (int j = 3; j > 0; --j) {
            s.bandInput[j] = s.bandInput[j - 1];
            s.bandOutput[j] = s.bandOutput[j - 1];
        }
        s.bandInput[0] = v;
        s.bandOutput[0] = y;
    }
}

namespace {

// Target bits of the block from the bits used and the new bucket b.
int64_t targetBits(int32_t streamFormat, int64_t used, int64_t budget, int64_t b) noexcept {
    // With 8000 bits used, a bucket of 1000 gives 7000, one of 4000 stops at three quarters, 6000,
    // and a deficit of 500 gives 8500.
    if (streamFormat < 2) return std::max(3 * used / 4, used - b);
    // Drain: a surplus counts at 1/32; a deficit in up to five slices of one
    // budget each, at 1/32, 1/16, 1/8, 1/4 and 1/2.
    int64_t rest = b;
    // For a budget of 1000 and b = -2500 the slices are -1000, -1000 and -500, adding -31, -62 and
    // -62 after truncation, so the target is used + 155. A deficit beyond five budgets has no
    // further effect.
    int64_t drain = 0;
    for (int64_t divisor : {32, 16, 8, 4, 2}) {
        const int64_t slice = std::max(rest, -budget);
        rest -= slice;
        drain += slice / divisor;
    }
    // A surplus lowers the target only when the block overspent, and never below the budget: 1200
    // used of 1000 with b = 3200 gives 1100.
    if (b > 0) return used > budget ? std::max(used - drain, budget) : used;
    if (b < 0) return used - drain;
    return used;
}

// 2^k exactly, through the reciprocal for negative k.
template <typename T>
T powerOfTwo(int k) noexcept {
    // For strongly negative k the divisor overflows to infinity and the result is 0. In float this
    // happens at k = -130, where a direct ldexp would still give a subnormal.
    if constexpr (kIsFloat<T>)
        return k >= 0 ? std::ldexp(1.0f, k) : 1.0f / std::ldexp(1.0f, -k);
    else
        return k >= 0 ? std::ldexp(1.0, k) : 1.0 / std::ldexp(1.0, -k);
}

}  // namespace

template <typename T>
T stepFactorMultiplier(int64_t excessBits, uint32_t values) noexcept {
    // Beyond +-2048 the power is 0 or infinite in both precisions either way;
    // the cut keeps the integer part in range.
    constexpr T kExponentLimit = T(2048);
    const auto& table = stepPowerTable<T>();
    T m = static_cast<T>(excessBits) / static_cast<T>(values);
    m = std::clamp(m, -kExponentLimit, kExponentLimit);
    // Truncation leaves a negative fraction for negative m, which the next branch moves into [0,
    // 1]. For m = -0.25 the power becomes 0.5 and phi 0.75, giving about 0.841. values must not be
    // 0; adaptStepFactors returns before that can happen.
    const int k = static_cast<int>(m);
    T power = powerOfTwo<T>(k);
    T phi = m - static_cast<T>(k);
    if (phi < T(0)) {
        power = power / T(2);
        phi = phi + T(1);
    }
    const T x = T(64) * phi;
    // phi + 1 can round up to 1 in float; 2^(63/64 + 1/64) is the same value.
    const int i = std::min(static_cast<int>(std::floor(x)), 63);
    const float t = static_cast<float>(x - static_cast<T>(i));
    T f;
    if constexpr (kIsFloat<T>) {
        // The first product is formed in double, the second in float and then widened, and the sum
        // is rounded once. Evaluating it all in one precision can change the last bit.
        const float blend = static_cast<float>((1.0 - static_cast<double>(t)) * static_cast<double>(table[i]) +
                                               static_cast<double>(t * table[i + 1]));
        f = power * blend;
    } else {
        f = power * ((1.0 - t) * table[i] + t * table[i + 1]);
    }
    f = floorAt(f, T(0.75));
    // An m of 3 gives 8 + 2 = 10, while an m of -1 gives 0.5 and is held at 0.75 by the floor.
    return f + std::max(T(0), f - T(6));
}

template <typename T>
void adaptStepFactors(int32_t bitRate, int32_t streamFormat, int32_t& bitBucket, ChannelQuality<T>* quality,
                      const T* stepFloors, uint64_t blockMicros, int32_t codedBytes, uint32_t values,
                      float energy, uint32_t valueCount) noexcept {
    if (values == 0) return;
    // Microseconds times kbit/s, divided by 1000, is bits: 10000 us at 500 kbit/s allow 5000. The
    // cap below is 10 ms worth of bits, so savings from quiet passages cannot pile up beyond that.
    const int64_t budget = static_cast<int32_t>(static_cast<int64_t>(blockMicros) * bitRate / 1000);
    const int64_t used = 8 * static_cast<int64_t>(codedBytes);
    const int64_t cap = 10 * static_cast<int64_t>(bitRate);
    // The bucket has no lower bound; it saturates rather than wrap.
    const int64_t bucket =
        std::clamp<int64_t>(std::min(bitBucket + budget - used, cap), std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
    bitBucket = static_cast<int32_t>(bucket);

    const int64_t target = targetBits(streamFormat, used, budget, bucket);
    const float rms = std::sqrt(energy / static_cast<float>(std::max(valueCount, 1u)));
    // A positive excess enlarges the steps and so lowers the bit use. In format 1, a budget of
    // 5000, 5600 bits used and an empty bucket give a bucket of -600 and a target of 6200; over
    // 1200 values the excess of 1200 doubles the step factors.
    const T f = stepFactorMultiplier<T>(target - budget, values);

    constexpr float kSilence = 0.0001f;
    for (int c = 0; c < 2; ++c) {
        ChannelQuality<T>& q = quality[c];
        // A shrinking factor is not applied to a silent block whose step
        // already rests on the floor.
        const bool apply = f > T(1) || rms >= kSilence ||
                           floorAt(std::sqrt(q.residualPower) * q.stepFactor, kStepFloor<T>) > kStepFloor<T>;
        if (!apply) continue;
        // The comparison with the floor catches a NaN, and the next line cuts an infinite product
        // to the cap.
        const T factor = floorAt(q.stepFactor * f, stepFloors[c]);
        q.stepFactor = factor < kStepFactorCap<T> ? factor : kStepFactorCap<T>;
    }
}

namespace {

template <typename T>
uint8_t saturatedByte(T value) noexcept {
    // Both range tests must precede the cast, since converting a value outside the byte's range is
    // undefined.
    if (!(value > T(0))) return 0;  // NaN too
    if (value >= T(255)) return 255;
    return static_cast<uint8_t>(value);
}

}  // namespace

template <typename T>
uint8_t resetSampleByte(T sample) noexcept {
    // The extra half makes the truncation round to nearest: -1 gives 0, 0 gives 128 and 1
    // saturates at 255, which reads back as 127 / 128 at scale 128.
    return saturatedByte(sample * T(128) + T(128.5));
}

template <typename T>
uint8_t resetPowerByte(T residualPower) noexcept {
    return saturatedByte(std::sqrt(residualPower) * T(255));
}

template <typename T>
uint8_t resetFactorByte(T stepFactor) noexcept {
    // A factor of 0.5 gives 127.5, stored as 127 and read back as about 0.496. Factors of 2 and
    // above all store 255.
    return saturatedByte(std::sqrt(stepFactor * T(0.5)) * T(255));
}

template <typename T>
T resetSampleValue(uint8_t byte, int32_t scale) noexcept {
    // Inverts resetSampleByte only at scale 128; another scale stretches or shrinks the restored
    // samples. The scale must not be 0.
    return static_cast<T>(int32_t{byte} - 128) / static_cast<T>(scale);
}

template <typename T>
T resetPowerValue(uint8_t byte) noexcept {
    const T q = static_cast<T>(byte) / T(255);
    return q * q;
}

template <typename T>
T resetFactorValue(uint8_t byte) noexcept {
    const T q = static_cast<T>(byte) / T(255);
    return T(2) * (q * q);
}

float resetStepFloor(uint32_t clampedRate) noexcept {
    const float r = static_cast<float>(clampedRate);
    // At rate 320 x is about 3.817, so the power is near 14.09 and the bound 4 / 14.09 = 0.2839.
    const float x = r * 1000.0f / 38400.0f * 0.5f - 0.35f;
    const int e = static_cast<int>(x);
    float f = x - static_cast<float>(e);
    float power = std::ldexp(1.0f, e);
    if (f < 0.0f) {
        power = power / 2.0f;
        f = f + 1.0f;
    }
    const auto& table = stepPowerTable<float>();
    const float u = f * 64.0f;
    const int i = std::min(static_cast<int>(u), 63);
    const float w = u - static_cast<float>(i);
    const float p = static_cast<float>((1.0 - static_cast<double>(w)) * static_cast<double>(table[i]) +
                                       static_cast<double>(w * table[i + 1]));
    const float scaled = power * p;
    // Three ramps add up as the rate passes 320, 576 and 688, softening the exponential fall of
    // the bound: at 800 they contribute 0.2, 0.25 and 0.3, so g is 1.75.
    const float g = 1.0f + std::max(0.0f, (r - 320.0f) * 0.2f / 480.0f) +
                    std::max(0.0f, (r - 576.0f) * 0.25f / 224.0f) + std::max(0.0f, (r - 688.0f) * 0.3f / 112.0f);
    return 4.0f / scaled * g;
}

// The empty first argument drops the extern keyword, making these the definitions behind the
// header's declarations. A new sample type or order needs a line in both lists.
TESSAREL_CODEC_TYPE_TEMPLATES(, double)
TESSAREL_CODEC_TYPE_TEMPLATES(, float)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(, double, 15)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(, double, 5)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(, float, 11)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(, float, 3)
