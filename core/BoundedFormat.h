// SPDX-License-Identifier: GPL-3.0-or-later
// printf into a fixed buffer: always terminated, and the length it returns is
// what the buffer holds, not what the format would have needed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

inline std::size_t formatBounded(char* text, std::size_t size, const char* format, va_list arguments) {
    if (text == nullptr || size == 0) return 0;
    const int length = std::vsnprintf(text, size, format, arguments);
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}
