// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/ResetData.h"

#include <algorithm>
#include <cmath>

#include "codec/StepAdaptation.h"

// Turns samples, residual powers and step factors into single bytes, reads them back, and derives
// a step floor from the bit rate. The byte and value functions form pairs: a sample of 0.5 becomes
// 192.5, is cut to 192 and at scale 128 reads back as 0.5, while 1.0 saturates at 255 and reads
// back as 127/128. Powers and factors pass through a square root, which gives small values finer
// steps.
template <typename T>
uint8_t resetSampleByte(T sample) noexcept {
    return saturatedByte(sample * T(128) + T(128.5));
}

template <typename T>
uint8_t resetPowerByte(T residualPower) noexcept {
    return saturatedByte(std::sqrt(residualPower) * T(255));
}

template <typename T>
uint8_t resetFactorByte(T stepFactor) noexcept {
    return saturatedByte(std::sqrt(stepFactor * T(0.5)) * T(255));
}

template <typename T>
T resetSampleValue(uint8_t byte, int32_t scale) noexcept {
    return static_cast<T>(int32_t{byte} - 128) / static_cast<T>(scale);
}

template <typename T>
T resetPowerValue(uint8_t byte) noexcept {
    const T q = static_cast<T>(byte) / T(255);
    return q * q;
}

template <typename T>
T resetFactorValue(uint8_t byte) noexcept {
    const T q = static_cast<T>(byte) / T(255);
    return T(2) * (q * q);
}

float resetStepFloor(uint32_t clampedRate) noexcept {
    const float r = static_cast<float>(clampedRate);
    const float x = r * 1000.0f / 38400.0f * 0.5f - 0.35f;
    // At rate 320, x is about 3.817, so e is 3 and f about 0.817; scaled comes to about 14.09 and
    // g is still 1.
    const int e = static_cast<int>(x);
    float f = x - static_cast<float>(e);
    float power = std::ldexp(1.0f, e);
    if (f < 0.0f) {
        power = power / 2.0f;
        f = f + 1.0f;
    }
    const auto& table = stepPowerTable<float>();
    const float u = f * 64.0f;
    // The table has 65 entries, so 63 is the last index that keeps table[i + 1] in range.
    const int i = std::min(static_cast<int>(u), 63);
    const float w = u - static_cast<float>(i);
    const float p = static_cast<float>((1.0 - static_cast<double>(w)) * static_cast<double>(table[i]) +
                                       static_cast<double>(w * table[i + 1]));
    const float scaled = power * p;
    const float g = 1.0f + std::max(0.0f, (r - 320.0f) * 0.2f / 480.0f) +
                    std::max(0.0f, (r - 576.0f) * 0.25f / 224.0f) + std::max(0.0f, (r - 688.0f) * 0.3f / 112.0f);
    return 4.0f / scaled * g;
}

TESSAREL_RESET_DATA_TEMPLATES(, double)
TESSAREL_RESET_DATA_TEMPLATES(, float)
