// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Utf8Check.h"

namespace utf8 {

// Checks UTF-8 byte by byte with a small state: the continuation bytes still due and the range
// allowed for the next one. A lead byte sets both, and E2 82 AC counts 2, 1, 0. The helpers run a
// fresh checker over a whole text or over its first sequence.
bool Utf8Checker::feed(const uint8_t* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size && !broken_; ++i) {
        const uint8_t c = data[i];
        if (left_ > 0) {
            broken_ = c < low_ || c > high_;
            --left_;
            // Only the first continuation byte can have a narrowed range; later ones take 80 to
            // BF.
            low_ = 0x80;
            high_ = 0xBF;
            continue;
        }
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) {
            left_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            left_ = 2;
            if (c == 0xE0) low_ = 0xA0;   // overlong
            if (c == 0xED) high_ = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            left_ = 3;
            if (c == 0xF0) low_ = 0x90;   // overlong
            if (c == 0xF4) high_ = 0x8F;  // beyond U+10FFFF
        } else {
            broken_ = true;
        }
    }
    return !broken_;
}

bool isUtf8(const uint8_t* data, std::size_t size) noexcept {
    Utf8Checker checker;
    return checker.feed(data, size) && checker.complete();
}

int utf8SequenceLength(std::string_view text) noexcept {
    if (text.empty() || static_cast<unsigned char>(text[0]) < 0x80) return 0;
    Utf8Checker checker;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (!checker.feed(&c, 1)) return 0;
        // A valid lead byte leaves the checker incomplete, so the earliest return is 2, as for C3
        // A9.
        if (checker.complete()) return static_cast<int>(i + 1);
    }
    return 0;
}

}  // namespace utf8
