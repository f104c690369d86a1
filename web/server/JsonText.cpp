// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/JsonText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace web {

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
