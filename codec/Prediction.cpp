// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/Prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "codec/RingCopy.h"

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
      previousPrediction(0.0f),
      guardHits(0),
      floorHits(0) {
    const auto& windows = analysisWindows();
    for (size_t i = 0; i < windows.size(); ++i) windowTable[i] = static_cast<T>(windows[i]);
}

namespace {

// b[L-m..L-1] = the last m samples, oldest first; zeros before them.
template <typename T, int L>
void loadAnalysisBuffer(T* b, const HistoryRing<T>& history, int m) noexcept {
    std::fill(b, b + (L - m), T(0));
    int index = history.writeIndex - m;
    if (index < 0) index += L;
    copyFromRing(history.samples, L, index, m, b + (L - m));
}

}  // namespace

template <typename T, int Order>
void updatePredictor(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept {
    using Shape = PredictorShape<T, Order>;
    constexpr int L = Shape::kLength;
    constexpr int H = Shape::kWindowHalf;
    const int m = std::clamp<int32_t>(history.count, 0, L);
    const T* window = predictor.windowTable + Shape::windowRow(m) * kWindowLength;
    T* b = predictor.workArea;
    if constexpr (Shape::kIncremental) {
        static_assert(Order + 1 == kIncrementalLagCount);
        predictor.recomputeInterior = predictor.recomputeInterior || m < L;
        if (predictor.recomputeInterior) {
            loadAnalysisBuffer<T, L>(b, history, m);
        } else {
            // Only the edges and the two update products are read.
            constexpr int kLowEnd = 21;
            constexpr int kHighStart = 296;
            const int w = history.writeIndex;
            copyFromRing(history.samples, L, w, kLowEnd, b);
            copyFromRing(history.samples, L, (w + kHighStart) % L, L - kHighStart, b + kHighStart);
        }
        applyWindow<T, L, H>(window, b, m);
        if (m < L) {
            fullAutocorrelation<T, L, Order>(b, predictor.lags);
            predictor.recomputeInterior = true;
        } else {
            incrementalAutocorrelation(b, predictor.interiorSums, predictor.recomputeInterior, predictor.lags);
            predictor.recomputeInterior = false;
        }
    } else {
        loadAnalysisBuffer<T, L>(b, history, m);
        applyWindow<T, L, H>(window, b, m);
        fullAutocorrelation<T, L, Order>(b, predictor.lags);
    }
    if (levinsonDurbin<T, Order>(predictor.coefficientTable, predictor.lags)) ++predictor.floorHits;
}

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
        if (std::fabs(p) > kPredictionGuardThreshold) {
            ++predictor.guardHits;
            const float trend = (last - predictor.previousPrediction) + last;
            if (last * trend < 0.0f)
                p = 0.0f;
            else if (std::fabs(trend) > std::fabs(last))
                p = last;
            else
                p = trend;
        }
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

template <typename T, int Order>
T nextPrediction(ChannelPredictor<T, Order>& predictor, const HistoryRing<T>& history) noexcept {
    updatePredictor(predictor, history);
    return limitPrediction(predictor, predictSample(predictor, history));
}

template <typename T, int Length>
void appendHistory(HistoryRing<T>& history, T sample) noexcept {
    const int32_t w = history.writeIndex;
    history.samples[w] = sample;
    if (history.count < std::numeric_limits<int32_t>::max()) ++history.count;
    history.writeIndex = w + 1 == Length ? 0 : w + 1;
}

TESSAREL_PREDICTION_TEMPLATES(, double, 15)
TESSAREL_PREDICTION_TEMPLATES(, double, 5)
TESSAREL_PREDICTION_TEMPLATES(, float, 11)
TESSAREL_PREDICTION_TEMPLATES(, float, 3)
