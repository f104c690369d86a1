// SPDX-License-Identifier: GPL-3.0-or-later
// Rate control and step adaptation: after every block the bit bucket is kept
// and the step factors of channels 0 and 1 are steered towards the budget.
// A receiver repeats it from the datagram sizes, so every rounding here is
// part of the stream format.
#pragma once

#include <array>
#include <cstdint>

#include "codec/CodecConstants.h"
#include "codec/ResidualQuantization.h"

// Upper bound of a step factor: keeps 0 x inf out of the steps. Far above
// anything a stream reaches (the reset byte saturates at a factor of 2).
template <typename T>
inline constexpr T kStepFactorCap = T(0x1p60);

// T[i] = 2^(i/64), i = 0..64, in the instance's precision.
template <typename T>
const std::array<T, 65>& stepPowerTable() noexcept;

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

#define TESSAREL_STEP_ADAPTATION_TEMPLATES(EXTERN, T)                                                  \
    EXTERN template const std::array<T, 65>& stepPowerTable<T>();                                      \
    EXTERN template T stepFactorMultiplier<T>(int64_t, uint32_t);                                      \
    EXTERN template void adaptStepFactors<T>(int32_t, int32_t, int32_t&, ChannelQuality<T>*, const T*, \
                                             uint64_t, int32_t, uint32_t, float, uint32_t);

TESSAREL_STEP_ADAPTATION_TEMPLATES(extern, double)
TESSAREL_STEP_ADAPTATION_TEMPLATES(extern, float)
