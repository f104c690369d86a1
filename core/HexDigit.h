// SPDX-License-Identifier: GPL-3.0-or-later
// The value of one hexadecimal digit, either case.
#pragma once

// -1 when the character is no hexadecimal digit.
inline int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
