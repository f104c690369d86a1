// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/JsonText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace web {

namespace {

bool continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

int utf8SequenceLength(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    int length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < std::size_t(length)) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (int i = 2; i < length; ++i)
        if (!continuation(at(std::size_t(i)))) return 0;
    return length;
}

void JsonTextWriter::raw(std::string_view text) noexcept {
    while (!text.empty()) {
        room(1);
        const std::size_t n = std::min(text.size(), kPieceSize - used_);
        std::memcpy(piece_ + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

void JsonTextWriter::format(const char* format, ...) noexcept {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) raw(std::string_view(line, std::min<std::size_t>(std::size_t(n), sizeof line - 1)));
}

void JsonTextWriter::text(std::string_view text, bool lineBreaksAsNewline) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        room(6);  // the longest form of one byte: \u00XX
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const int length = utf8SequenceLength(text.substr(i, 4));
            if (length > 0) {
                for (int k = 0; k < length; ++k) put(text[i + std::size_t(k)]);
                i += std::size_t(length);
            } else {
                put(static_cast<char>(0xC0 | (c >> 6)));
                put(static_cast<char>(0x80 | (c & 0x3F)));
                ++i;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': put('\\'); put('"'); break;
            case '\\': put('\\'); put('\\'); break;
            case '\b': put('\\'); put('b'); break;
            case '\f': put('\\'); put('f'); break;
            case '\n': put('\\'); put('n'); break;
            case '\r': put('\\'); put(lineBreaksAsNewline ? 'n' : 'r'); break;
            case '\t': put('\\'); put('t'); break;
            default:
                if (c < 0x20) {
                    put('\\'); put('u'); put('0'); put('0');
                    put(kHex[c >> 4]);
                    put(kHex[c & 0xF]);
                } else {
                    put(static_cast<char>(c));
                }
        }
    }
}

void JsonTextWriter::flush() noexcept {
    if (used_ == 0) return;
    piece_[used_] = '\0';
    sink_(context_, piece_);
    used_ = 0;
}

}  // namespace web
