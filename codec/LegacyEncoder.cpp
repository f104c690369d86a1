// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/LegacyEncoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "codec/ResidualQuantization.h"
#include "codec/RingCopy.h"

// Codes blocks of three channels on the calling thread, in double precision, with a predictor
// rebuilt for each sample. legacyPrediction derives a prediction from the ring of past
// reconstructions, the residual is quantized against a level table, and the reconstructed sample
// goes back into the ring for the next prediction. Channel 2 follows channels 0 and 1, whose steps
// set its own. buildLevels must have filled the tables and the level counts must be set before
// coding yields nonzero indices; adaptStepSize then steers the factors of channels 0 and 1 between
// blocks.
template <int N>
HammingWindowFilter<N>::HammingWindowFilter() noexcept : window{}, scale(1.0 / N) {
    const float pi = static_cast<float>(std::numbers::pi);
    for (int n = 0; n < N; ++n) {
        // Angle and cosine are computed in float and widened afterwards. Computing them in double
        // would alter the low bits of the window and so of the predictions. N must be at least 2,
        // or this divides by zero.
        const float angle = 2.0f * pi * static_cast<float>(n) / static_cast<float>(N - 1);
        // The ends come to 4/46, about 0.087, not 0, so the oldest and newest samples keep some
        // weight.
        window[n] = 25.0 / 46.0 - (21.0 / 46.0) * static_cast<double>(std::cos(angle));
    }
}

template <int N>
void HammingWindowFilter<N>::apply(double* values) const noexcept {
    for (int n = 0; n < N; ++n) values[n] *= window[n];
}

template <int N>
void HammingWindowFilter<N>::apply(float* values) const noexcept {
    // The product is formed in double and rounded once.
    for (int n = 0; n < N; ++n) values[n] = static_cast<float>(values[n] * window[n]);
}

// These buffers are scratch: legacyPrediction rewrites what it reads on each call, so the only
// state between samples is in the history ring.
template <int N>
LegacyPredictor<N>::LegacyPredictor() noexcept
    : windowed{}, autocorrelation{}, predictionError{}, coefficients{}, windowFilter{} {}

// Weight and decay add up to 1, which makes the residual power a running mean of squares. minStep
// is 2^-15, about 0.00003.
template <int V>
LegacyQuantizer<V>::LegacyQuantizer(TessarelInstanceConfig* instanceConfig) noexcept
    : config(instanceConfig), energyWeight(0.1), energyDecay(0.9), minStep(0x1p-15), levels{} {}

// Levels are 1 apart up to the divisor, and beyond it the gap is the current level over the
// divisor. Divisor 2 gives 0, 1, 2, 3, 4.5, 6.75 and so on. The count returned includes level 0.
template <int V>
int32_t LegacyQuantizer<V>::buildLevels(uint32_t divisor) noexcept {
    // A divisor of 0 counts as 1, which keeps the division by scale defined.
    const uint32_t y = std::max(divisor, 1u);
    const double a = 0.9 * static_cast<double>(y * y);
    const double scale = y;
    double current = 0.0;
    levels[0] = current;
    int32_t count = 1;
    // Divisors above 512 would need more levels than the table holds.
    while (count < kLegacyMaxLevels) {
        const double s = current < scale ? scale : std::max(std::sqrt((current * current) * 0.1 + a), current);
        const double next = current + s / scale;
        // Tested before the store, so no level exceeds the limit.
        if (next > kLegacyLevelLimit) break;
        levels[count++] = next;
        current = next;
    }
    // Clears what a longer earlier table left, so an index past the count reconstructs to 0.
    std::fill(levels + count, levels + kLegacyMaxLevels, 0.0);
    return count;
}

// The divisor doubles for each 64 kbit/s, rounded to the nearest: 64 and 95 give 1, 96 and 128
// give 2, 160 and 192 give 4.
double stepDivisor(int32_t bitRate) noexcept {
    // Below 64 kbit/s the exponent would turn negative; those rates are not
    // offered, and sending stops there.
    const int32_t rate = std::max(bitRate, 64);
    const float excess = static_cast<float>(rate - 64);
    const int exponent = static_cast<int>(static_cast<double>(excess) / 64.0 + 0.5);
    return std::ldexp(1.0, exponent);
}

// Finds the smallest width whose range covers the count: 1 needs 0 bits, 5 and 8 need 3.
// buildLevels counts magnitudes, so for its count a sign is not included.
uint32_t levelBits(int32_t levelCount) noexcept {
    uint32_t bits = 0;
    while (std::ldexp(1.0, static_cast<int>(bits)) < static_cast<double>(levelCount)) ++bits;
    return bits;
}

// Windows the last N samples, takes their autocorrelation and runs the Levinson-Durbin recursion,
// then predicts with the order of smallest error. The history counts as full from the start, its
// unwritten slots as the values they hold.
template <int N>
double legacyPrediction(LegacyPredictor<N>& p, const LegacyHistoryRing& history) noexcept {
    // The next slot to write is also the oldest sample of a full ring, so reading from w gives
    // time order, which the window needs.
    const uint32_t w = history.writeIndex % N;
    copyFromRing(history.samples, N, static_cast<int>(w), N, p.windowed);
    p.windowFilter.apply(p.windowed);

    for (int lag = 0; lag < N; ++lag) {
        double acc = 0.0;
        for (int j = 0; j + lag < N; ++j) acc += p.windowed[j] * p.windowed[j + lag];
        p.autocorrelation[lag] = acc * p.windowFilter.scale;
    }

    const double* r = p.autocorrelation;
    double* a = p.coefficients;
    double* e = p.predictionError;
    e[0] = r[0];
    // Row m holds the coefficients of order m and is built from row m - 1 alone. With r[0] = 1 and
    // r[1] = 0.5, k is about 0.5 and the error falls to about 0.75.
    for (int m = 1; m < N; ++m) {
        const double* previous = a + (m - 1) * N;
        double* current = a + m * N;
        double sum = 0.0;
        for (int j = 1; j < m; ++j) sum += previous[j] * r[m - j];
        // The guard keeps silence defined: all-zero samples give k = 0 here rather than 0 / 0.
        const double k = (r[m] - sum) / (e[m - 1] + kLegacyDivisorGuard);
        for (int j = 1; j < m; ++j) current[j] = previous[j] - k * previous[m - j];
        current[m] = k;
        e[m] = (1.0 - k * k) * e[m - 1];
    }

    // The first order at the smallest error: ties keep the lower order.
    int order = 0;
    double best = e[0];
    for (int m = 1; m < N; ++m) {
        // A NaN error never wins, as its comparison is false. Silence stays at order 0, which
        // predicts 0.
        if (e[m] < best) {
            best = e[m];
            order = m;
        }
    }
    const double* row = a + order * N;
    double prediction = 0.0;
    // Uses the samples from the ring, not the windowed ones. Adding N first keeps the unsigned
    // index from wrapping: w = 2 and j = 3 reach slot N - 1.
    for (int j = 1; j <= order; ++j) prediction += row[j] * history.samples[(w + N - j) % N];
    // A NaN ends at +limit, as every decoder computes it: min and max give
    // their first operand on an unordered comparison. Do not reorder the
    // operands nor write this as std::clamp or two comparisons.
    return std::max(-kLegacyPredictionLimit, std::min(kLegacyPredictionLimit, prediction));
}

// Scales the step with the root of the residual power: factor 1, power 0.04 and divisor 2 give
// 0.1. The floor keeps the step usable as a divisor when the power is 0.
double legacyMainStep(const LegacyChannelQuality& quality, double minStep, double divisor) noexcept {
    return floorAt(quality.stepFactor * std::sqrt(quality.residualPower) / divisor, minStep);
}

double legacyQuadratureStep(double step0, double step1) noexcept {
    return floorAt(std::max(step0, step1) / kLegacyQuadDivisor, kLegacyQuadStepFloor);
}

// Rounds the scaled residual to an integer, then returns the signed position of the nearest level.
// With levels 0, 1, 2, 4, 8 a quotient of 5.2 becomes 5 and gives index 3.
int32_t quantizeLegacyResidual(const LegacyQuantizer<1>& quantizer, int32_t levelCount, float x, double prediction,
                               double step) noexcept {
    double quotient = (static_cast<double>(x) - prediction) / step;
    // Must come before the clamp, which lets a NaN through to lround, where the result would be
    // unspecified.
    if (std::isnan(quotient)) quotient = 0.0;
    quotient = std::clamp(quotient, -kLegacyLevelLimit, kLegacyLevelLimit);
    const long q = std::lround(quotient);
    const int32_t count = std::min(levelCount, kLegacyMaxLevels);
    // With fewer than two levels there is nothing to search, and the residual is coded as 0.
    if (count <= 1) return 0;
    const double magnitude = static_cast<double>(q < 0 ? -q : q);
    // The first j with |q| <= level[j + 1], then the nearer of j and j + 1.
    const double* levels = quantizer.levels;
    // Starting at level 1 guarantees a lower neighbour, even for a magnitude of 0.
    const double* above = std::lower_bound(levels + 1, levels + count, magnitude);
    int32_t j;
    if (above == levels + count) {
        j = count - 1;
    } else {
        const int32_t hi = static_cast<int32_t>(above - levels);
        const int32_t lo = hi - 1;
        // A tie goes to the upper level: magnitude 3 between 2 and 4 takes 4.
        j = magnitude - levels[lo] < levels[hi] - magnitude ? lo : hi;
    }
    return q < 0 ? -j : j;
}

double reconstructLegacyResidual(const LegacyQuantizer<1>& quantizer, int32_t index, double step) noexcept {
    // Widened before the negation, which would overflow for the smallest int32_t; the cap keeps
    // the read inside the table.
    const int64_t k = std::min<int64_t>(index < 0 ? -int64_t{index} : int64_t{index}, kLegacyMaxLevels - 1);
    const double level = quantizer.levels[k];
    return (index < 0 ? -level : level) * step;
}

// encodeBlock passes the reconstructed residual, so the power follows from the indices alone. A
// residual of 0 takes 0.04 down to 0.036.
void updateLegacyResidualPower(LegacyChannelQuality& quality, const LegacyQuantizer<1>& quantizer,
                               double residual) noexcept {
    quality.residualPower =
        (quantizer.energyWeight * residual) * residual + quantizer.energyDecay * quality.residualPower;
}

// Overwrites the oldest sample; N must be the length the predictor of this ring uses.
template <int N>
void appendLegacyHistory(LegacyHistoryRing& history, double sample) noexcept {
    const uint32_t w = history.writeIndex % N;
    history.samples[w] = sample;
    history.writeIndex = (w + 1) % N;
}

// Here a positive bucket means overspending. At 128 kbit/s a block of 20000 us has 2560 bits; 400
// bytes use 3200, the bucket goes from 0 to 640, effective is 3840, the ratio 1.5, and each factor
// rises by 0.5. With 200 bytes instead, effective is 1200 and each factor falls by about 0.27.
void adaptLegacyStepFactors(int32_t bitRate, int32_t& bitBucket, LegacyChannelQuality* quality, uint64_t blockMicros,
                            uint32_t bytesUsed, float energy, uint32_t values) noexcept {
    // A duration beyond 2^31 us is no block; the cut keeps the product in range.
    const int64_t micros = static_cast<int64_t>(std::min<uint64_t>(blockMicros, std::numeric_limits<int32_t>::max()));
    const uint32_t budget = static_cast<uint32_t>(micros * bitRate / 1000);
    // Without a budget there is no ratio to steer by.
    if (budget == 0) return;
    const uint32_t used = bytesUsed * 8u;
    // Savings are held to ten times the bit rate, 1280 bits at 128 kbit/s, so a long quiet stretch
    // cannot finance a large burst.
    const int64_t bucket = std::max<int64_t>(int64_t{bitBucket} + used - budget, -10 * int64_t{bitRate});
    bitBucket = static_cast<int32_t>(
        std::clamp<int64_t>(bucket, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // Past savings can lower the effective use to about three quarters of the real use, no
    // further.
    const uint64_t effective = std::max<uint64_t>(
        static_cast<uint64_t>(std::max<int64_t>(int64_t{used} + bitBucket, 0)), uint64_t{3} * (used / 4));
    // An empty block counts as near-silent.
    const bool audible = values > 0 && std::sqrt(energy / static_cast<float>(values)) >= 0.0001f;
    const double ratio = static_cast<double>(effective) / static_cast<double>(budget);
    // Raising needs no audible signal, while lowering does: a near-silent block under budget
    // leaves the factors alone.
    if (effective >= budget) {
        for (int c = 0; c < 2; ++c) {
            const double f = quality[c].stepFactor;
            quality[c].stepFactor = 0.5 * f + 0.5 * (f + 2.0 * (ratio - 1.0));
        }
    } else if (audible) {
        for (int c = 0; c < 2; ++c) {
            const double f = quality[c].stepFactor;
            quality[c].stepFactor = floorAt(0.5 * f + 0.5 * (f - (1.0 - ratio)), 0.0);
        }
    }
}

namespace {

TessarelInstanceConfig* requireConfig(TessarelInstanceConfig* config) {
    if (!config) throw std::invalid_argument("LegacyEncoder needs an instance configuration");
    return config;
}

}  // namespace

// bitRate starts at 0, which gives adaptStepSize no budget, so the factors stay put until the
// caller sets a rate.
LegacyEncoder::LegacyEncoder(TessarelInstanceConfig* instanceConfig)
    : config(requireConfig(instanceConfig)),
      quality{},
      history{},
      bitRate(0),
      bitBucket(0),
      steps{},
      predictors{},
      quadPredictor{},
      channelQuantizers{},
      quadQuantizer(instanceConfig) {
    // A failure to make the owner's record frees the quantizer before it
    // passes on; one already owned is freed as the members unwind.
    for (auto& quantizer : channelQuantizers)
        quantizer = std::shared_ptr<LegacyQuantizer<1>>(new LegacyQuantizer<1>(instanceConfig));
}

// Runs channel 0, then channel 1, then channel 2, which reads the steps stored by both. Returns
// true when all channel 2 indices are 0, which includes an empty block.
bool LegacyEncoder::encodeBlock(const float (*input)[kMaxBlockSamples], int32_t (*indices)[kMaxBlockSamples],
                                uint32_t sampleCount, float& energyOut, uint32_t& valuesOut) {
    const uint32_t n = std::min(sampleCount, kMaxBlockSamples);
    const double divisor = stepDivisor(bitRate);
    float energy = 0.0f;
    for (int c = 0; c < 2; ++c) {
        LegacyPredictor<kLegacyMainLength>& predictor = predictors[c];
        LegacyHistoryRing& ring = history[c];
        LegacyChannelQuality& q = quality[c];
        const LegacyQuantizer<1>& quantizer = *channelQuantizers[c];
        for (uint32_t k = 0; k < n; ++k) {
            const double prediction = legacyPrediction(predictor, ring);
            // The step is taken before this sample's residual enters the power, so it depends on
            // earlier samples only.
            const double step = legacyMainStep(q, quantizer.minStep, divisor);
            steps[c][k] = step;
            const int32_t index = quantizeLegacyResidual(quantizer, q.levelCount, input[c][k], prediction, step);
            indices[c][k] = index;
            const double residual = reconstructLegacyResidual(quantizer, index, step);
            updateLegacyResidualPower(q, quantizer, residual);
            const double y = prediction + residual;
            // The ring gets the reconstruction, not the input, so quantization errors feed into
            // later predictions just as they do when the indices are decoded.
            appendLegacyHistory<kLegacyMainLength>(ring, y);
            energy = accumulatePower<double>(energy, y);
        }
    }
    bool quadratureSilent = true;
    for (uint32_t k = 0; k < n; ++k) {
        const double prediction = legacyPrediction(quadPredictor, history[2]);
        const double step = legacyQuadratureStep(steps[0][k], steps[1][k]);
        const int32_t index =
            quantizeLegacyResidual(quadQuantizer, quality[2].levelCount, input[2][k], prediction, step);
        indices[2][k] = index;
        if (index != 0) quadratureSilent = false;
        const double y = prediction + reconstructLegacyResidual(quadQuantizer, index, step);
        appendLegacyHistory<kLegacyQuadLength>(history[2], y);
    }
    energyOut = energy;
    valuesOut = 2 * n;
    return quadratureSilent;
}

void LegacyEncoder::adaptStepSize(uint64_t blockMicros, uint32_t bytesUsed, float energy, uint32_t values) {
    adaptLegacyStepFactors(bitRate, bitBucket, quality, blockMicros, bytesUsed, energy, values);
}

// The template bodies are in this source file, so a new ring length needs its instantiations here
// to link.
template class HammingWindowFilter<kLegacyMainLength>;
template class HammingWindowFilter<kLegacyQuadLength>;
template struct LegacyPredictor<kLegacyMainLength>;
template struct LegacyPredictor<kLegacyQuadLength>;
template struct LegacyQuantizer<1>;
template double legacyPrediction<kLegacyMainLength>(LegacyPredictor<kLegacyMainLength>&,
                                                    const LegacyHistoryRing&) noexcept;
template double legacyPrediction<kLegacyQuadLength>(LegacyPredictor<kLegacyQuadLength>&,
                                                    const LegacyHistoryRing&) noexcept;
template void appendLegacyHistory<kLegacyMainLength>(LegacyHistoryRing&, double) noexcept;
template void appendLegacyHistory<kLegacyQuadLength>(LegacyHistoryRing&, double) noexcept;
