// SPDX-License-Identifier: GPL-3.0-or-later
// The one reader of an integer that comes from outside the program: typed on a
// page, sent to the remote-control API, read from the settings file or the tray's
// dialog. The whole text is the number or it is refused with its reason, so that
// no typo turns into another value ("8O80" into 8, "abc" into 0).
// Any thread; no state.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

struct IntegerText {
    std::optional<int64_t> value;
    const char* fault = nullptr;  // why there is no value: "is empty", ...
};

// One optional sign ("+" or "-") and decimal digits, nothing before, between or after.
inline IntegerText readIntegerText(std::string_view text) noexcept {
    if (text.empty()) return {std::nullopt, "is empty"};
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty()) return {std::nullopt, "is not a whole decimal number"};
    for (const char c : digits)
        if (c < '0' || c > '9') return {std::nullopt, "is not a whole decimal number"};
    // from_chars takes "-" but not "+".
    if (text[0] == '+') text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return {std::nullopt, "is beyond the 64-bit range"};
    return {value, nullptr};
}
