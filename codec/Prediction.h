// SPDX-License-Identifier: GPL-3.0-or-later
// The predictors of the predictive codecs: the history ring of reconstructed
// samples, the predictor state and its update before every coded sample, the
// prediction and the float instance's guard and clamp. Every rounding here
// is part of the stream format: a receiver runs the very same code.
#pragma once

#include <cstdint>

#include "codec/AnalysisWindows.h"
#include "codec/Autocorrelation.h"
#include "codec/CodecConstants.h"

template <typename T>
inline constexpr T kPredictionLimit = T(1.5);
inline constexpr float kPredictionGuardThreshold = 3.0f;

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
    // Signs of a broken predictor since construction, for the encoder's
    // watch; nothing that is coded depends on them. Both wrap.
    uint32_t guardHits;   // predictions the guard replaced
    uint32_t floorHits;   // updates whose recursion reached the error floor
};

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

// Appends a reconstructed sample to a history of length Length.
template <typename T, int Length>
void appendHistory(HistoryRing<T>& history, T sample) noexcept;

#define TESSAREL_PREDICTION_TEMPLATES(EXTERN, T, ORDER)                                                 \
    EXTERN template struct ChannelPredictor<T, ORDER>;                                                  \
    EXTERN template void updatePredictor<T, ORDER>(ChannelPredictor<T, ORDER>&, const HistoryRing<T>&); \
    EXTERN template T predictSample<T, ORDER>(const ChannelPredictor<T, ORDER>&, const HistoryRing<T>&); \
    EXTERN template T limitPrediction<T, ORDER>(ChannelPredictor<T, ORDER>&, T);                        \
    EXTERN template T nextPrediction<T, ORDER>(ChannelPredictor<T, ORDER>&, const HistoryRing<T>&);     \
    EXTERN template void appendHistory<T, PredictorShape<T, ORDER>::kLength>(HistoryRing<T>&, T);

// Defined once, in the codec library, so that every caller gets the strict
// floating-point build.
TESSAREL_PREDICTION_TEMPLATES(extern, double, 15)
TESSAREL_PREDICTION_TEMPLATES(extern, double, 5)
TESSAREL_PREDICTION_TEMPLATES(extern, float, 11)
TESSAREL_PREDICTION_TEMPLATES(extern, float, 3)
