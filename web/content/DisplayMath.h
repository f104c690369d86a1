// SPDX-License-Identifier: GPL-3.0-or-later
// The integer conversions of the display records: every "integer part" of a
// float goes through integerPart, so that a NaN or a huge value never reaches
// an undefined float-to-int conversion.
#pragma once

#include <cmath>
#include <cstdint>

namespace web {

// The value truncated toward zero; NaN gives 0, beyond int32 saturates.
inline int32_t integerPart(double value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The low 16 bits of the integer part: what a record word carries.
inline uint16_t integerWord(double value) noexcept { return static_cast<uint16_t>(integerPart(value)); }

// value modulo size into [0, size); size > 0.
inline int64_t floorMod(int64_t value, int64_t size) noexcept {
    const int64_t rest = value % size;
    return rest < 0 ? rest + size : rest;
}

}  // namespace web
