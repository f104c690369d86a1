// SPDX-License-Identifier: GPL-3.0-or-later
// Texts of the frames pages: the one escaping of every outside text that goes
// into a script string or HTML, and the split of a display text into label and
// value text.
#pragma once

#include <cstddef>
#include <string_view>

namespace web::frames {

// Appends `source` to `destination`, which holds `used` characters and has room
// for `limit` characters and a NUL. `"` `'` `<` `>` `&` `\`, bytes below 0x20 and
// 0x7F become decimal character references ("&#34;"); bytes from 0x80 up pass.
// Stops before a piece that would pass `limit`, so a reference is never cut.
// Returns the new length; the destination ends with a NUL.
std::size_t appendEscaped(char* destination, std::size_t used, std::size_t limit, std::string_view source) noexcept;

struct SplitText {
    static constexpr std::size_t kLabelChars = 31;
    static constexpr std::size_t kValueChars = 32;
    char label[kLabelChars + 1] = {};
    char value[kValueChars + 1] = {};
};

// Label: the text before the first "|", cut to 31; value text: the rest without
// further bars, cut to 32. A null or empty text, or one without a bar, is all
// label (cut to 31) and is reported on stderr as a missing split.
SplitText splitDisplayText(const char* text);

}  // namespace web::frames
