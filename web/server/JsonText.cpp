// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/JsonText.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/HexDigit.h"

namespace web {

namespace {

// The four hex digits at `p` as a number, or -1.
long fourHexDigits(const char* p, const char* end) noexcept {
    if (end - p < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(p[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Writes one to four bytes at `out` and returns the place after them. It checks no room: the
// caller's escape must span at least as many bytes as come out.
char* putUtf8(char* out, unsigned long c) noexcept {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

const char* readJsonStringInPlace(char* begin, char* end) noexcept {
    char* out = begin;
    const char* fault = nullptr;
    for (const char* p = begin; p < end && !fault;) {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        if (end - p < 2) {
            fault = "ERROR_INVALID_ESCAPE";
            break;
        }
        const char kind = p[1];
        // Past the backslash and the kind, so for 'u' `p` stands on the first hex digit.
        p += 2;
        switch (kind) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '/': *out++ = '/'; break;
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                long c = fourHexDigits(p, end);
                // The break leaves only the switch; the loop then stops because `fault` is set.
                if (c < 0) {
                    fault = "ERROR_INVALID_ESCAPE";
                    break;
                }
                p += 4;
                if (c >= 0xDC00 && c <= 0xDFFF) {
                    fault = "ERROR_LONE_SURROGATE";
                    break;
                }
                if (c >= 0xD800 && c <= 0xDBFF) {
                    // A high surrogate counts only with the low one right behind it.
                    const long low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? fourHexDigits(p + 2, end) : -1;
                    // A missing or malformed second escape arrives here as -1 and fails the same
                    // range test.
                    if (low < 0xDC00 || low > 0xDFFF) {
                        fault = "ERROR_LONE_SURROGATE";
                        break;
                    }
                    p += 6;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
                if (c == 0) {
                    fault = "ERROR_NUL_IN_TEXT";
                    break;
                }
                out = putUtf8(out, static_cast<unsigned long>(c));
                break;
            }
            default: fault = "ERROR_INVALID_ESCAPE"; break;
        }
    }
    *out = '\0';
    // After a fault the buffer is already partly rewritten and ends behind the last character
    // read.
    return fault;
}

void JsonTextWriter::raw(std::string_view text) noexcept {
    while (!text.empty()) {
        // Flushes only a full piece, so `n` is at least 1 and the loop advances. With 8190 bytes
        // gathered, a text of 5 goes out as 2 and then 3.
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
    // vsnprintf returns the length the whole text would have had, so it is capped at the 511 bytes
    // stored; a negative result writes nothing.
    if (n > 0) raw(std::string_view(line, std::min<std::size_t>(std::size_t(n), sizeof line - 1)));
}

void JsonTextWriter::text(std::string_view text, bool lineBreaksAsNewline) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        // put() checks no bounds, so this reserves for the whole character and keeps an escape or
        // UTF-8 sequence from being split between pieces.
        room(6);  // the longest form of one byte: \u00XX
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const int length = utf8::utf8SequenceLength(text.substr(i, 4));
            if (length > 0) {
                for (int k = 0; k < length; ++k) put(text[i + std::size_t(k)]);
                i += std::size_t(length);
            } else {
                // Byte 0xE9, for example, becomes 0xC3 0xA9.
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
            // With the flag set, a CR LF pair comes out as two \n escapes.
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
    // The array has one byte beyond kPieceSize, so the NUL fits behind a full piece.
    piece_[used_] = '\0';
    sink_(context_, piece_);
    // The next piece overwrites the same buffer, so the sink must be done with the bytes when it
    // returns. The destructor hands nothing on; the last piece needs an explicit flush().
    used_ = 0;
}

}  // namespace web
