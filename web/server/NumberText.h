// SPDX-License-Identifier: GPL-3.0-or-later
// The server's one reader of a decimal number in a request's text: paths,
// session ids and the JSON API's ids and counts.
// Any thread; no state.
#pragma once

#include <cstdint>

namespace web {

// A number as atoi reads it: blanks (space, \t to \r), a sign, digits up to
// the first other byte; none, or a null text, give 0. Saturated to the 32-bit
// limits, so that no run of digits wraps into range.
inline int32_t readSaturatedInt(const char* text) noexcept {
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > kCap) value = kCap;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

}  // namespace web
