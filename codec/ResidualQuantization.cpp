// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/ResidualQuantization.h"

#include <algorithm>
#include <cmath>

// Codes one sample at a time: predict from the history, derive the step, quantise the difference,
// rebuild the sample and append it to the history. codeMainSample also feeds the rebuilt residual
// into the power that sets its channel's next step; codeQuadratureSample keeps no power and works
// from two steps passed in. Each sample depends on the state left by the one before, so the
// samples of a channel must be coded in order.
template <typename T>
T mainStep(const ChannelQuality<T>& quality) noexcept {
    return floorAt(std::sqrt(quality.residualPower) * quality.stepFactor, kStepFloor<T>);
}

template <typename T>
T quadratureStep(T step0, T step1) noexcept {
    return floorAt(std::max(step0, step1) / CodecConstants<T>::kQuadDivisor, kQuadStepFloor<T>);
}

template <typename T>
int32_t quantizeResidual(const QuantizerTier<T>& tier, float x, T prediction, T step) noexcept {
    T quotient = (static_cast<T>(x) - prediction) / step;
    // The NaN test has to come before the clamp, because std::clamp hands a NaN back unchanged.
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
    quality.residualPower = (C::kPowerGain * residual) * residual + C::kPowerDecay * quality.residualPower;
}

template <typename T, int Order>
CodedSample<T> codeMainSample(ChannelPredictor<T, Order>& predictor, HistoryRing<T>& history,
                              ChannelQuality<T>& quality, const QuantizerTier<T>& tier, float x) noexcept {
    const T prediction = nextPrediction(predictor, history);
    const T step = mainStep(quality);
    const int32_t index = quantizeResidual(tier, x, prediction, step);
    const T residual = reconstructResidual(tier, index, step);
    // The step was taken before this update, so a receiver holding only the index derives the same
    // step from the same old power.
    updateResidualPower(quality, residual);
    const T y = residual + prediction;
    // The history takes the rebuilt y, not x: a receiver never has x, and its predictions would
    // drift away.
    appendHistory<T, PredictorShape<T, Order>::kLength>(history, y);
    return {index, step, y};
}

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

template <typename T>
float accumulatePower(float power, T y) noexcept {
    // In the double instance the square and the sum are formed in double and rounded to float
    // once.
    if constexpr (kIsFloat<T>)
        return power + y * y;
    else
        return static_cast<float>(static_cast<double>(power) + y * y);
}

TESSAREL_QUANTIZATION_TYPE_TEMPLATES(, double)
TESSAREL_QUANTIZATION_TYPE_TEMPLATES(, float)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(, double, 15)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(, double, 5)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(, float, 11)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(, float, 3)
