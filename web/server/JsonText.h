// SPDX-License-Identifier: GPL-3.0-or-later
// The one writer of JSON reply text: structural text as given, texts escaped
// so that the reply is valid JSON in valid UTF-8, handed on in bounded pieces;
// and the reading of a request's JSON string. Used by a request worker while
// it makes a reply; no lock of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/Utf8Check.h"

namespace web {

class JsonTextWriter {
public:
    // Bytes gathered before a piece is handed on (a piece never exceeds it).
    static constexpr std::size_t kPieceSize = 8192;
    // Receives each piece, NUL-terminated; the piece holds no other NUL.
    using Sink = void (*)(void* context, const char* piece);

    JsonTextWriter(Sink sink, void* context) noexcept : sink_(sink), context_(context) {}
    JsonTextWriter(const JsonTextWriter&) = delete;
    JsonTextWriter& operator=(const JsonTextWriter&) = delete;

    // ASCII text that is already JSON (braces, member names, numbers).
    void raw(std::string_view text) noexcept;
    // printf into the piece; for short number-bearing text only (up to 511 bytes).
    void format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
    // The contents of a JSON string: '"' and '\' escaped, control bytes as
    // \b \f \n \r \t or \u00XX, valid UTF-8 sequences copied, and every other
    // byte from 0x80 on taken as Latin-1 and written as its UTF-8. With
    // lineBreaksAsNewline CR is written as \n as well.
    void text(std::string_view text, bool lineBreaksAsNewline = false) noexcept;
    // Hands on what is gathered.
    void flush() noexcept;

private:
    void room(std::size_t bytes) noexcept {
        if (used_ + bytes > kPieceSize) flush();
    }
    void put(char c) noexcept { piece_[used_++] = c; }

    Sink sink_;
    void* context_;
    std::size_t used_ = 0;
    char piece_[kPieceSize + 1];
};

// Reads a JSON string's text in place: [begin, end) holds what stands between
// its quotes. Every escape is taken (\" \\ \/ \b \f \n \r \t \uXXXX), a
// surrogate pair as one character; characters from \u0080 on become UTF-8,
// other bytes stay as they are. The text read starts at `begin`, a NUL behind
// it (never past `end`). Null when it is read, else why not, as the reply
// names it: "ERROR_INVALID_ESCAPE", "ERROR_LONE_SURROGATE", or
// "ERROR_NUL_IN_TEXT" for \u0000, which no text here holds.
const char* readJsonStringInPlace(char* begin, char* end) noexcept;

}  // namespace web
