// SPDX-License-Identifier: GPL-3.0-or-later
// The one UTF-8 check: well-formed sequences only (no overlong forms, no
// surrogates, nothing beyond U+10FFFF), taken in pieces cut anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

class Utf8Checker {
public:
    // False from the first byte that cannot stand where it stands, and for
    // every piece after it.
    bool feed(const uint8_t* data, std::size_t size) noexcept;
    // No byte was wrong and no sequence is left open: the text may end here.
    bool complete() const noexcept { return !broken_ && left_ == 0; }
    void reset() noexcept { *this = Utf8Checker(); }

private:
    bool broken_ = false;
    uint8_t left_ = 0;                  // continuation bytes still due
    uint8_t low_ = 0x80, high_ = 0xBF;  // the range of the next one
};

// The whole text is well-formed UTF-8.
bool isUtf8(const uint8_t* data, std::size_t size) noexcept;

// Length of the well-formed UTF-8 sequence at the start of the text (2 to 4),
// or 0 when the text does not start with one (a single byte below 0x80 is 0 too).
int utf8SequenceLength(std::string_view text) noexcept;

}  // namespace utf8
