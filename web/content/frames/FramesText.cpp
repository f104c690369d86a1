// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/FramesText.h"

#include <cstdio>
#include <cstring>

namespace web::frames {

// Prepares parameter text for the pages: one function appends it to a fixed buffer with markup
// characters and control bytes turned into numeric references, the other splits a display text at
// its first bar. The returned length is the next call's start, so calls can be chained; used must
// not exceed limit, and the buffer needs limit + 1 bytes for the terminator.
std::size_t appendEscaped(char* destination, std::size_t used, std::size_t limit, std::string_view source) noexcept {
    for (const char c : source) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool special = byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' ||
                             c == '&' || c == '\\';
        if (!special) {
            if (used >= limit) break;
            destination[used++] = c;
            continue;
        }
        char reference[8];
        const int length = std::snprintf(reference, sizeof reference, "&#%u;", byte);
        // A reference goes in whole or not at all: with used 7 and limit 10, "&#60;" would end at
        // 12, so the text stops at 7.
        if (length <= 0 || used + static_cast<std::size_t>(length) > limit) break;
        std::memcpy(destination + used, reference, static_cast<std::size_t>(length));
        used += static_cast<std::size_t>(length);
    }
    destination[used] = '\0';
    return used;
}

SplitText splitDisplayText(const char* text) {
    SplitText split;
    const char* bar = text ? std::strchr(text, '|') : nullptr;
    if (!bar) {
        std::fprintf(stderr, "Missing split in entry \"%s\"\n", text ? text : "(null)");
        if (text) std::strncat(split.label, text, SplitText::kLabelChars);
        return split;
    }
    const std::size_t labelLength = static_cast<std::size_t>(bar - text);
    std::memcpy(split.label, text, labelLength < SplitText::kLabelChars ? labelLength : SplitText::kLabelChars);
    std::size_t used = 0;
    for (const char* c = bar + 1; *c && used < SplitText::kValueChars; ++c) {
        if (*c != '|') split.value[used++] = *c;
    }
    return split;
}

}  // namespace web::frames
