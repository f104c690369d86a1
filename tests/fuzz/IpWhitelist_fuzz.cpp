// SPDX-License-Identifier: GPL-3.0-or-later
// The allow-list parser over arbitrary text; every stored entry must be one
// that the safe grammar allows, and the check refuses exactly the texts of
// which the parser would drop something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/server/IpWhitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static web::IpWhitelist list;
    list.refresh(text);
    if (list.count() < 1 || list.count() > web::IpWhitelist::kCapacity) std::abort();
    if (list.entry(0).address != 0x7F000001u || list.entry(0).prefixLength != 32) std::abort();
    for (int i = 0; i < list.count(); ++i) {
        if (list.entry(i).prefixLength < 0 || list.entry(i).prefixLength > 32) std::abort();
    }
    bool open = false;
    for (int i = 0; i < list.count(); ++i) open |= list.entry(i).prefixLength == 0;
    if (open != !list.openWarning().empty()) std::abort();
    uint32_t client = 0;
    for (std::size_t i = 0; i < size && i < 4; ++i) client = client << 8 | data[i];
    if (!list.isAllowed(0x7F000001u)) std::abort();
    if (size <= web::IpWhitelist::kTextLength && text.find('\0') == std::string_view::npos) {
        const bool whole = list.droppedWarning().empty() && list.surplusWarning().empty();
        if (web::whitelistTextFault(text).empty() != whole) std::abort();
    }
    list.isAllowed(client);
    return 0;
}
