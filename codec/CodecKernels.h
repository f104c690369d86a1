// SPDX-License-Identifier: GPL-3.0-or-later
// The arithmetic of the predictive codecs of stream formats 1 to 3, as free
// functions over explicit state, so that the encoder and a decoder run the
// very same code. The codec is backward adaptive: a receiver recomputes every
// predictor and step from the indices it gets, so every rounding below is
// part of the stream format. There is one scalar path with fixed summation
// orders, and the library is built without contraction and without fast math.
//
// Two instances exist: double (formats 1 and 2) and float (format 3). Their
// constants are in CodecConstants, the predictor shapes in PredictorShape.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "codec/quantizer/Quantizer.h"

inline constexpr uint32_t kMaxBlockSamples = 4096;  // codec samples per channel and block
inline constexpr int kHistoryCapacity = 512;        // ring storage; each channel uses its length
inline constexpr int kWindowRowCount = 17;
inline constexpr int kWindowLength = 32;
inline constexpr int kIncrementalLagCount = 12;  // lags 0..11 of the float main predictor
inline constexpr int kWindowSpill = 16;          // analysis-buffer scratch for short histories

template <typename T>
struct CodecConstants;

template <>
struct CodecConstants<double> {
    static constexpr int kMainOrder = 15;  // channels 0 and 1
    static constexpr int kQuadOrder = 5;   // channel 2
    static constexpr double kDivisorFloor = 0x1p-1022;
    static constexpr double kPowerGain = 0.1;
    static constexpr double kPowerDecay = 0.9;
    static constexpr double kQuadDivisor = 1.414199948310852;  // 1.4142 as a float, widened
    static constexpr bool kPredictionGuard = false;
};

template <>
struct CodecConstants<float> {
    static constexpr int kMainOrder = 11;
    static constexpr int kQuadOrder = 3;
    static constexpr float kDivisorFloor = 0x1p-114f;
    static constexpr float kPowerGain = 0.03f;
    static constexpr float kPowerDecay = 0.97f;
    static constexpr float kQuadDivisor = 1.4142f;
    static constexpr bool kPredictionGuard = true;
};

static_assert(CodecConstants<double>::kQuadDivisor == double(CodecConstants<float>::kQuadDivisor));

template <typename T>
inline constexpr T kStepFloor = T(0x1p-15);  // channels 0 and 1
template <typename T>
inline constexpr T kQuadStepFloor = T(0.02);
template <typename T>
inline constexpr T kPredictionLimit = T(1.5);
inline constexpr float kPredictionGuardThreshold = 3.0f;
// The quotient residual / step is cut to this before rounding: a NaN or a
// value beyond the integer range has no defined rounding, and every tier's
// top level lies below it, so no finite index changes.
template <typename T>
inline constexpr T kQuotientLimit = T(65536);
// Upper bound of a step factor: keeps 0 x inf out of the steps. Far above
// anything a stream reaches (the reset byte saturates at a factor of 2).
template <typename T>
inline constexpr T kStepFactorCap = T(0x1p60);

// Floors let a NaN fall to the floor.
template <typename T>
constexpr T floorAt(T value, T floor) noexcept {
    return value > floor ? value : floor;
}

// History length, analysis window and autocorrelation form of one predictor.
template <typename T, int Order>
struct PredictorShape;

template <>
struct PredictorShape<double, 15> {
    static constexpr int kLength = 128;
    static constexpr int kWindowHalf = 16;
    static constexpr bool kIncremental = false;
    static constexpr int windowRow(int m) noexcept { return m >= 16 && m <= 31 ? m / 2 : 16; }
};

template <>
struct PredictorShape<double, 5> {
    static constexpr int kLength = 64;
    static constexpr int kWindowHalf = 16;
    static constexpr bool kIncremental = false;
    static constexpr int windowRow(int m) noexcept { return m >= 6 && m <= 21 ? m / 2 : 11; }
};

template <>
struct PredictorShape<float, 11> {
    static constexpr int kLength = 320;
    static constexpr int kWindowHalf = 8;
    static constexpr bool kIncremental = true;
    static constexpr int windowRow(int) noexcept { return 8; }
};

template <>
struct PredictorShape<float, 3> {
    static constexpr int kLength = 32;
    static constexpr int kWindowHalf = 4;
    static constexpr bool kIncremental = false;
    static constexpr int windowRow(int) noexcept { return 4; }
};

// The reconstructed signal of one channel. Only the first L samples are used.
template <typename T>
struct HistoryRing {
    T samples[kHistoryCapacity];
    int32_t writeIndex;  // where the next sample goes, 0 <= writeIndex < L
    int32_t count;       // samples written since the reset; saturates, readers clamp it
};

template <typename T>
struct ChannelQuality {
    T residualPower;  // running mean square of the quantised residual
    T stepFactor;     // step = sqrt(residualPower) x stepFactor
    int32_t tier;     // quality tier 0..7 of the channel's quantizer
};

// State of the adaptive block pre-filter of channels 0 and 1.
struct BlockFilterState {
    float smoothed;
    float highEnvelope;
    float bandEnvelope;
    double bandInput[4];   // V1..V4
    double bandOutput[4];  // Y1..Y4
    double highInput;
    double highOutput;
};

template <typename T, int Order>
struct ChannelPredictor {
    using Shape = PredictorShape<T, Order>;
    static constexpr int kOrder = Order;
    static constexpr int kLength = Shape::kLength;

    // Zeroed state, limit 1.5, reset scale 128, the 17 windows.
    ChannelPredictor() noexcept;

    // The analysis buffer [0, L); the rising window half of a short history
    // spills into the scratch after it, which is never read.
    T workArea[kLength + kWindowSpill];
    // Row i (elements 1..i) holds the order-i predictor; row Order predicts.
    T coefficientTable[(Order + 1) * (Order + 1)];
    T predictionLimit;
    int32_t resetScale;
    T windowTable[kWindowRowCount * kWindowLength];
    T lags[Order + 1];  // the autocorrelation of the last update
    // Float main predictor only: interior part of lags 0..11, carried over.
    double interiorSums[kIncrementalLagCount];
    bool recomputeInterior;
    // Float instance only: the last two clamped predictions, for the guard.
    float lastPrediction;
    float previousPrediction;
};

// The 17 rows of 32 analysis-window values in double precision.
const std::array<double, kWindowRowCount * kWindowLength>& analysisWindows() noexcept;

// T[i] = 2^(i/64), i = 0..64, in the instance's precision.
template <typename T>
const std::array<T, 65>& stepPowerTable() noexcept;

// Recomputes the predictor (row Order of coefficientTable, and lags) from the
// reconstructed history. Called before every coded sample.
template <typename T, int Order>
void updatePredictor(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept;

// The raw prediction of the next sample from row Order and the history.
template <typename T, int Order>
T predictSample(const ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept;

// The prediction guard of the float instance, then the clamp to the limit.
template <typename T, int Order>
T limitPrediction(ChannelPredictor<T, Order>& predictor, T raw) noexcept;

// updatePredictor, predictSample and limitPrediction: the prediction that
// coding and decoding of the next sample start from.
template <typename T, int Order>
T nextPrediction(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept;

// Step of channel 0 or 1, and of channel 2 from those two.
template <typename T>
T mainStep(const ChannelQuality<T>& quality) noexcept;
template <typename T>
T quadratureStep(T step0, T step1) noexcept;

// Signed index of the level nearest (x - prediction) / step. A NaN quotient
// codes as 0; the quotient is cut to +-65536 before rounding half away from 0.
template <typename T>
int32_t quantizeResidual(const QuantizerTier<T>& tier, float x, T prediction, T step) noexcept;

// The quantised residual of an index: its level times the step.
template <typename T>
T reconstructResidual(const QuantizerTier<T>& tier, int32_t index, T step) noexcept;

// residualPower := gain x r^2 + decay x residualPower (channels 0 and 1).
template <typename T>
void updateResidualPower(ChannelQuality<T>& quality, T residual) noexcept;

// Appends a reconstructed sample to a history of length Length.
template <typename T, int Length>
void appendHistory(HistoryRing<T>& history, T sample) noexcept;

template <typename T>
struct CodedSample {
    int32_t index;
    T step;
    T reconstructed;
};

// One sample of channel 0 or 1: prediction, step, index, reconstruction.
template <typename T, int Order>
CodedSample<T> codeMainSample(ChannelPredictor<T, Order>& predictor, HistoryRing<T>& history,
                              ChannelQuality<T>& quality, const QuantizerTier<T>& tier, float x) noexcept;

// One sample of channel 2, whose step follows from the other two channels'.
template <typename T, int Order>
CodedSample<T> codeQuadratureSample(ChannelPredictor<T, Order>& predictor, HistoryRing<T>& history,
                                    const QuantizerTier<T>& tier, T step0, T step1, float x) noexcept;

// Adds y^2 to a channel's power sum, which is a float in both instances.
template <typename T>
float accumulatePower(float power, T y) noexcept;

// The smoother coefficient G of the block pre-filter for a control value t.
float smootherGain(float t) noexcept;

// Brings NaN or runaway filter state back: |v| >= 4e27 or NaN to 0,
// (-4e27, -3.9e27) to -3.9e27.
void guardFilterState(BlockFilterState& state) noexcept;

// The adaptive block pre-filter of channels 0 and 1, in place.
void filterEncoderBlock(BlockFilterState& state, float* samples, uint32_t count) noexcept;

// The step-factor multiplier for a block that used excessBits more than its
// budget over values coded values: 2^m with m = excessBits / values, floored
// at 0.75, the part above 6 counted twice.
template <typename T>
T stepFactorMultiplier(int64_t excessBits, uint32_t values) noexcept;

// After every block: keeps the bit bucket and steers the step factors of
// channels 0 and 1 towards the budget. stepFloors are the lower bounds of
// the two factors. Does nothing when values is 0.
template <typename T>
void adaptStepFactors(int32_t bitRate, int32_t streamFormat, int32_t& bitBucket, ChannelQuality<T>* quality,
                      const T* stepFloors, uint64_t blockMicros, int32_t codedBytes, uint32_t values,
                      float energy, uint32_t valueCount) noexcept;

// Reset data. A reset writes the state a receiver starts from as bytes and
// goes on from the values read back from them, so both ends hold the same.
// The byte formulas saturate before truncation: a NaN gives 0, and every
// value is limited to 0..255.
inline constexpr int kResetHistoryBytes = 16;  // per channel block; the float codec fills 12
inline constexpr int kResetChannelBlockBytes = 18;  // history bytes, rR, qS
template <typename T>
uint8_t resetSampleByte(T sample) noexcept;  // trunc(x x 128 + 128.5)
template <typename T>
uint8_t resetPowerByte(T residualPower) noexcept;  // trunc(sqrt(e) x 255)
template <typename T>
uint8_t resetFactorByte(T stepFactor) noexcept;  // trunc(sqrt(f x 0.5) x 255)
// The values read back: (b - 128) / scale, (b / 255)^2 and 2 (b / 255)^2.
template <typename T>
T resetSampleValue(uint8_t byte, int32_t scale) noexcept;
template <typename T>
T resetPowerValue(uint8_t byte) noexcept;
template <typename T>
T resetFactorValue(uint8_t byte) noexcept;

// The lower bound of the float codec's step factors for a clamped bit rate
// (320..1000 kbit/s): about 0.2839 at 320, 0.00159 at 1000.
float resetStepFloor(uint32_t clampedRate) noexcept;

#define TESSAREL_CODEC_PREDICTOR_TEMPLATES(EXTERN, T, ORDER)                                              \
    EXTERN template struct ChannelPredictor<T, ORDER>;                                                    \
    EXTERN template void updatePredictor<T, ORDER>(ChannelPredictor<T, ORDER>&, const HistoryRing<T>&);   \
    EXTERN template T predictSample<T, ORDER>(const ChannelPredictor<T, ORDER>&, const HistoryRing<T>&);  \
    EXTERN template T limitPrediction<T, ORDER>(ChannelPredictor<T, ORDER>&, T);                          \
    EXTERN template T nextPrediction<T, ORDER>(ChannelPredictor<T, ORDER>&, const HistoryRing<T>&);       \
    EXTERN template void appendHistory<T, PredictorShape<T, ORDER>::kLength>(HistoryRing<T>&, T);         \
    EXTERN template CodedSample<T> codeMainSample<T, ORDER>(ChannelPredictor<T, ORDER>&, HistoryRing<T>&, \
                                                            ChannelQuality<T>&, const QuantizerTier<T>&,  \
                                                            float);                                       \
    EXTERN template CodedSample<T> codeQuadratureSample<T, ORDER>(                                        \
        ChannelPredictor<T, ORDER>&, HistoryRing<T>&, const QuantizerTier<T>&, T, T, float);

#define TESSAREL_CODEC_TYPE_TEMPLATES(EXTERN, T)                                                            \
    EXTERN template const std::array<T, 65>& stepPowerTable<T>();                                           \
    EXTERN template T mainStep<T>(const ChannelQuality<T>&);                                                \
    EXTERN template T quadratureStep<T>(T, T);                                                              \
    EXTERN template int32_t quantizeResidual<T>(const QuantizerTier<T>&, float, T, T);                      \
    EXTERN template T reconstructResidual<T>(const QuantizerTier<T>&, int32_t, T);                          \
    EXTERN template void updateResidualPower<T>(ChannelQuality<T>&, T);                                     \
    EXTERN template float accumulatePower<T>(float, T);                                                     \
    EXTERN template T stepFactorMultiplier<T>(int64_t, uint32_t);                                           \
    EXTERN template void adaptStepFactors<T>(int32_t, int32_t, int32_t&, ChannelQuality<T>*, const T*,      \
                                             uint64_t, int32_t, uint32_t, float, uint32_t);                 \
    EXTERN template uint8_t resetSampleByte<T>(T);                                                          \
    EXTERN template uint8_t resetPowerByte<T>(T);                                                           \
    EXTERN template uint8_t resetFactorByte<T>(T);                                                          \
    EXTERN template T resetSampleValue<T>(uint8_t, int32_t);                                                \
    EXTERN template T resetPowerValue<T>(uint8_t);                                                          \
    EXTERN template T resetFactorValue<T>(uint8_t);

// Defined once, in the codec library, so that every caller gets the strict
// floating-point build.
TESSAREL_CODEC_TYPE_TEMPLATES(extern, double)
TESSAREL_CODEC_TYPE_TEMPLATES(extern, float)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(extern, double, 15)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(extern, double, 5)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(extern, float, 11)
TESSAREL_CODEC_PREDICTOR_TEMPLATES(extern, float, 3)
