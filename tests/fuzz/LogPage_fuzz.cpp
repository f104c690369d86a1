// SPDX-License-Identifier: GPL-3.0-or-later
// The log viewer's lines over arbitrary file bytes: line ends, long lines,
// colours and escaping. Every display line is one well-formed piece whose text
// holds no markup of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/server/LogPages.h"

namespace {

bool check(const char* data, std::size_t size) {
    const std::string_view piece(data, size);
    if (piece == "<BR/>\nEnd of file.<BR/>") return true;
    constexpr std::string_view kOpen = "<font color=\"#";
    constexpr std::string_view kClose = "</font><BR/>\n";
    if (size > 64 + 6 * 256 || piece.substr(0, kOpen.size()) != kOpen || piece.size() < kOpen.size() + 8 + kClose.size() ||
        piece.substr(piece.size() - kClose.size()) != kClose) {
        std::abort();
    }
    std::string_view text = piece.substr(kOpen.size() + 8, piece.size() - kOpen.size() - 8 - kClose.size());
    if (text.substr(0, 3) == "<b>") {
        if (text.size() < 7 || text.substr(text.size() - 4) != "</b>") std::abort();
        text = text.substr(3, text.size() - 7);
    }
    if (text.empty() || text.find_first_of("<>\"'\r\n") != std::string_view::npos) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* file = ::fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file) return 0;
    int pauses = 0;
    web::writeLogLines(file, check, [&] { ++pauses; });
    std::fclose(file);
    return 0;
}
