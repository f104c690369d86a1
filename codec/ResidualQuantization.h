// SPDX-License-Identifier: GPL-3.0-or-later
// Quantisation of the prediction residual: the steps of the three channels,
// the index of a residual and its reconstruction, the running residual power
// the main steps follow, and one coded sample from prediction to history.
// Every rounding here is part of the stream format.
#pragma once

#include <cstdint>

#include "codec/CodecConstants.h"
#include "codec/Prediction.h"
#include "codec/quantizer/Quantizer.h"

// The quotient residual / step is cut to this before rounding: a NaN or a
// value beyond the integer range has no defined rounding, and every tier's
// top level lies below it, so no finite index changes.
template <typename T>
inline constexpr T kQuotientLimit = T(65536);

template <typename T>
struct ChannelQuality {
    T residualPower;  // running mean square of the quantised residual
    T stepFactor;     // step = sqrt(residualPower) x stepFactor
    int32_t tier;     // quality tier 0..7 of the channel's quantizer
};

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

#define TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(EXTERN, T, ORDER)                                          \
    EXTERN template CodedSample<T> codeMainSample<T, ORDER>(ChannelPredictor<T, ORDER>&, HistoryRing<T>&, \
                                                            ChannelQuality<T>&, const QuantizerTier<T>&,  \
                                                            float);                                       \
    EXTERN template CodedSample<T> codeQuadratureSample<T, ORDER>(                                        \
        ChannelPredictor<T, ORDER>&, HistoryRing<T>&, const QuantizerTier<T>&, T, T, float);

#define TESSAREL_QUANTIZATION_TYPE_TEMPLATES(EXTERN, T)                                \
    EXTERN template T mainStep<T>(const ChannelQuality<T>&);                           \
    EXTERN template T quadratureStep<T>(T, T);                                         \
    EXTERN template int32_t quantizeResidual<T>(const QuantizerTier<T>&, float, T, T); \
    EXTERN template T reconstructResidual<T>(const QuantizerTier<T>&, int32_t, T);     \
    EXTERN template void updateResidualPower<T>(ChannelQuality<T>&, T);                \
    EXTERN template float accumulatePower<T>(float, T);

TESSAREL_QUANTIZATION_TYPE_TEMPLATES(extern, double)
TESSAREL_QUANTIZATION_TYPE_TEMPLATES(extern, float)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(extern, double, 15)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(extern, double, 5)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(extern, float, 11)
TESSAREL_QUANTIZATION_PREDICTOR_TEMPLATES(extern, float, 3)
