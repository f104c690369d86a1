// SPDX-License-Identifier: GPL-3.0-or-later
// Help texts of the interface's elements, by element id. The web server fills
// its table at every start; the widget script reads it, nothing writes it later.
#pragma once

#include <cstdint>

namespace web {

struct HelpTable {
    static constexpr int kIds = 12000;  // ids 0..11999

    // Never null: a slot without a text of its own holds the shared empty text.
    const char* texts[kIds];
    // 1: the text goes to the browser; 0: it is held and never sent.
    uint8_t flags[kIds];

    // The text the widget script sends for an element, or null: ids outside
    // 0..11999, flag 0 and empty texts give none.
    const char* textFor(int32_t id) const noexcept {
        if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(kIds)) return nullptr;
        if (flags[id] == 0) return nullptr;
        const char* text = texts[id];
        return text[0] != '\0' ? text : nullptr;
    }
};

// Sets every slot to the empty text with flag 0, then stores the rows of the
// system's elements. Allocates nothing and cannot fail.
void fillHelpTable(HelpTable& table) noexcept;

}  // namespace web
