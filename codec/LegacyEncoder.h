// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder of stream format 0. Backward-adaptive linear prediction: before
// every sample the predictor is worked out again from the channel's last
// reconstructed samples (16 for channels 0 and 1, 6 for channel 2) through
// a Hamming window, the autocorrelation and a Levinson-Durbin recursion, and
// the order with the smallest prediction error is used. The residual is
// divided by an adaptive step and mapped to the nearest level of a table that
// is linear up to the bit rate's divisor and geometric above it.
//
// The per-sample arithmetic is here as free functions over explicit state so
// that a decoder runs the very same code; every rounding is stream format.
// All three channels are coded on the calling thread; there is no worker.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/CodecConstants.h"
#include "core/AlignedNew.h"

class TessarelInstanceConfig;

inline constexpr int kLegacyMainLength = 16;  // channels 0 and 1: ring and window
inline constexpr int kLegacyQuadLength = 6;   // channel 2
inline constexpr int kLegacyMaxLevels = 4096;
inline constexpr double kLegacyLevelLimit = 65536.0;
inline constexpr double kLegacyDivisorGuard = 0x1p-1022;  // silence divides by this, not by zero
inline constexpr double kLegacyPredictionLimit = 1.5;
inline constexpr double kLegacyQuadStepFloor = 0.02;
inline constexpr double kLegacyQuadDivisor = 1.414199948310852;  // 1.4142 as a float, widened

// N-point Hamming window, from the single-precision cosine of the
// single-precision angle: mirrored entries differ in their last digits, and
// they are part of the stream format as they are.
template <int N>
class HammingWindowFilter final {
public:
    HammingWindowFilter() noexcept;

    // values[n] *= window[n], in place; values aligned to 16 bytes.
    virtual void apply(double* values) const noexcept;
    virtual void apply(float* values) const noexcept;

    alignas(16) double window[N];
    double scale;  // 1/N: the autocorrelation is multiplied by it
};

struct LegacyChannelQuality {
    double residualPower;  // running mean square of the reconstructed residual ("rR")
    double stepFactor;     // multiplier of the step ("qS"); channels 0 and 1
    int32_t levelCount;    // valid levels of the channel's table; set at every reset
};

// Channels 0 and 1 use all 16 slots, channel 2 the first 6.
struct LegacyHistoryRing {
    alignas(64) double samples[kLegacyMainLength];
    uint32_t writeIndex;  // the oldest sample, overwritten next
};

template <int N>
struct alignas(64) LegacyPredictor {
    static constexpr int kLength = N;

    // Errors and coefficients zeroed, the window stored.
    LegacyPredictor() noexcept;

    alignas(64) double windowed[N];          // last N samples, oldest first, windowed
    alignas(64) double autocorrelation[N];   // lags 0..N-1
    alignas(64) double predictionError[N];   // E[m] of order m
    alignas(64) double coefficients[N * N];  // row m: order m in elements 1..m
    HammingWindowFilter<N> windowFilter;
};

// A level table plus the constants of the mean-square update.
template <int V>
struct alignas(64) LegacyQuantizer {
    explicit LegacyQuantizer(TessarelInstanceConfig* config) noexcept;

    // Levels 0, 1, ..., Y spaced 1, then each (1 + 1/Y) times the one before
    // while at most 65536, and never more than the table holds. Returns the
    // level count.
    int32_t buildLevels(uint32_t divisor) noexcept;

    TessarelInstanceConfig* config;  // not owned
    double energyWeight;             // 0.1
    double energyDecay;              // 0.9
    double minStep;                  // 2^-15, channels 0 and 1
    alignas(64) double levels[kLegacyMaxLevels];
};

// 2^s with s the bit rate's (rate - 64) / 64 rounded half up; rates below
// 64 count as 64. 16 at 320 and 340 kbit/s, 32 at 360 to 400.
double stepDivisor(int32_t bitRate) noexcept;

// The smallest b >= 0 with 2^b >= levelCount.
uint32_t levelBits(int32_t levelCount) noexcept;

// The prediction of a channel's next sample from its ring (N slots),
// clamped to +-1.5.
template <int N>
double legacyPrediction(LegacyPredictor<N>& predictor, const LegacyHistoryRing& history) noexcept;

// Step of channel 0 or 1: stepFactor x sqrt(residualPower) / divisor, at
// least minStep; and of channel 2, from the other two.
double legacyMainStep(const LegacyChannelQuality& quality, double minStep, double divisor) noexcept;
double legacyQuadratureStep(double step0, double step1) noexcept;

// Signed index of the level nearest to round((x - prediction) / step) among
// the first levelCount levels; a tie goes up. A NaN quotient codes as 0; the
// quotient is cut to +-65536 before rounding half away from zero.
int32_t quantizeLegacyResidual(const LegacyQuantizer<1>& quantizer, int32_t levelCount, float x, double prediction,
                               double step) noexcept;

// sign(index) x level[|index|] x step.
double reconstructLegacyResidual(const LegacyQuantizer<1>& quantizer, int32_t index, double step) noexcept;

// residualPower := energyWeight x r x r + energyDecay x residualPower.
void updateLegacyResidualPower(LegacyChannelQuality& quality, const LegacyQuantizer<1>& quantizer,
                               double residual) noexcept;

template <int N>
void appendLegacyHistory(LegacyHistoryRing& history, double sample) noexcept;

// After every block: keeps the bucket of bits used less budget (at least
// -10 x bitRate) and moves the step factors of channels 0 and 1 by the ratio
// of the effective bits to the budget. Does nothing when the budget is 0.
void adaptLegacyStepFactors(int32_t bitRate, int32_t& bitBucket, LegacyChannelQuality* quality, uint64_t blockMicros,
                            uint32_t bytesUsed, float energy, uint32_t values) noexcept;

class LegacyEncoder : public AlignedNew<LegacyEncoder> {
public:
    // Builds the state and the two channel quantizers, each its own 64-byte
    // aligned allocation. Not ready to code before its first reset, which
    // builds the level tables. Throws std::invalid_argument without a
    // configuration and std::bad_alloc when an allocation fails; nothing is
    // then left allocated.
    explicit LegacyEncoder(TessarelInstanceConfig* config);
    LegacyEncoder(const LegacyEncoder&) = delete;
    LegacyEncoder& operator=(const LegacyEncoder&) = delete;

    // Codes sampleCount <= 4096 samples of each channel into indices.
    // energyOut: the sum of squares of the reconstructed channels 0 and 1;
    // valuesOut: 2 x sampleCount. Returns true when every channel-2 index
    // is 0 (also for an empty block).
    bool encodeBlock(const float (*input)[kMaxBlockSamples], int32_t (*indices)[kMaxBlockSamples], uint32_t sampleCount,
                     float& energyOut, uint32_t& valuesOut);

    // After the block has been sent: bytesUsed is the datagram less its
    // reset data.
    void adaptStepSize(uint64_t blockMicros, uint32_t bytesUsed, float energy, uint32_t values);

    TessarelInstanceConfig* config;
    LegacyChannelQuality quality[3];
    LegacyHistoryRing history[3];
    int32_t bitRate;                    // kbit/s since the last reset, as set (not clamped)
    int32_t bitBucket;                  // bits used less budget since the last reset
    double steps[2][kMaxBlockSamples];  // per sample of channels 0 and 1
    LegacyPredictor<kLegacyMainLength> predictors[2];
    LegacyPredictor<kLegacyQuadLength> quadPredictor;
    std::shared_ptr<LegacyQuantizer<1>> channelQuantizers[2];
    LegacyQuantizer<1> quadQuantizer;
};

extern template class HammingWindowFilter<kLegacyMainLength>;
extern template class HammingWindowFilter<kLegacyQuadLength>;
extern template struct LegacyPredictor<kLegacyMainLength>;
extern template struct LegacyPredictor<kLegacyQuadLength>;
extern template struct LegacyQuantizer<1>;
extern template double legacyPrediction<kLegacyMainLength>(LegacyPredictor<kLegacyMainLength>&,
                                                           const LegacyHistoryRing&) noexcept;
extern template double legacyPrediction<kLegacyQuadLength>(LegacyPredictor<kLegacyQuadLength>&,
                                                           const LegacyHistoryRing&) noexcept;
extern template void appendLegacyHistory<kLegacyMainLength>(LegacyHistoryRing&, double) noexcept;
extern template void appendLegacyHistory<kLegacyQuadLength>(LegacyHistoryRing&, double) noexcept;
