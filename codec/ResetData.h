// SPDX-License-Identifier: GPL-3.0-or-later
// Reset data: a reset writes the state a receiver starts from as bytes and
// goes on from the values read back from them, so both ends hold the same.
// The byte formulas saturate before truncation: a NaN gives 0, and every
// value is limited to 0..255. The bytes and the values read back, and the
// float codec's step floor, are part of the stream format.
#pragma once

#include <cstdint>

// trunc(value), a NaN as 0, limited to 0..255: how every reset byte is made.
template <typename T>
inline uint8_t saturatedByte(T value) noexcept {
    if (!(value > T(0))) return 0;  // NaN too
    if (value >= T(255)) return 255;
    return static_cast<uint8_t>(value);
}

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

#define TESSAREL_RESET_DATA_TEMPLATES(EXTERN, T)               \
    EXTERN template uint8_t resetSampleByte<T>(T);              \
    EXTERN template uint8_t resetPowerByte<T>(T);               \
    EXTERN template uint8_t resetFactorByte<T>(T);              \
    EXTERN template T resetSampleValue<T>(uint8_t, int32_t);    \
    EXTERN template T resetPowerValue<T>(uint8_t);              \
    EXTERN template T resetFactorValue<T>(uint8_t);

TESSAREL_RESET_DATA_TEMPLATES(extern, double)
TESSAREL_RESET_DATA_TEMPLATES(extern, float)
