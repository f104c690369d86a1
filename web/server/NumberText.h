// SPDX-License-Identifier: GPL-3.0-or-later
// The server's one reader of a decimal number in a request's text: paths,
// session ids and the JSON API's ids.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/IntegerText.h"

namespace web {

struct RequestNumber {
    std::optional<int32_t> value;
    const char* fault = nullptr;  // why there is no value: "is empty", ...
};

// The whole text is the number (readIntegerText's form) or it is refused with
// its reason: an id has one spelling, so a plus sign is refused too, and so is
// a number beyond 32 bits rather than held at the limit.
inline RequestNumber readRequestNumber(std::string_view text) noexcept {
    if (!text.empty() && text[0] == '+') return {std::nullopt, "has a plus sign"};
    const IntegerText read = readIntegerText(text);
    if (!read.value) return {std::nullopt, read.fault};
    if (*read.value < INT32_MIN || *read.value > INT32_MAX) return {std::nullopt, "is beyond the 32-bit range"};
    return {int32_t(*read.value), nullptr};
}

// The number that starts at text and ends before the first of stops or at the end.
inline RequestNumber readRequestNumber(const char* text, const char* stops) noexcept {
    return readRequestNumber(std::string_view(text, std::strcspn(text, stops)));
}

}  // namespace web
