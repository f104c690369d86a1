// SPDX-License-Identifier: GPL-3.0-or-later
// The blanks the settings file's reader drops around its lines and values.
#pragma once

#include <string_view>

inline std::string_view withoutBlanksAround(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
