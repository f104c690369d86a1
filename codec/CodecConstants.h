// SPDX-License-Identifier: GPL-3.0-or-later
// The constants the predictive codecs of stream formats 1 to 3 share. The
// codec is backward adaptive: a receiver recomputes every predictor and step
// from the indices it gets, so every rounding in the codec's tools is part of
// the stream format. There is one scalar path with fixed summation orders,
// and the library is built without contraction and without fast math.
//
// Two instances exist: double (formats 1 and 2) and float (format 3).
#pragma once

#include <cstdint>
#include <type_traits>

inline constexpr uint32_t kMaxBlockSamples = 4096;  // codec samples per channel and block
inline constexpr int kHistoryCapacity = 512;        // ring storage; each channel uses its length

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
inline constexpr bool kIsFloat = std::is_same_v<T, float>;

// Floors let a NaN fall to the floor.
template <typename T>
constexpr T floorAt(T value, T floor) noexcept {
    return value > floor ? value : floor;
}
