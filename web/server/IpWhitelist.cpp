// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/IpWhitelist.h"

#include <cstring>

namespace web {

namespace {

// Turns the allowed-address text into address and prefix pairs and tests client addresses against
// them. forEachEntry splits the text and whitelistEntryFault judges each piece, both for parse,
// which drops bad entries and notes them in warnings, and for whitelistTextFault, which reports
// the first fault and keeps nothing. Because they share these steps, the check and the list agree
// on what an entry is. refresh parses again only when the text has changed, and isAllowed reads
// the finished list.
constexpr IpWhitelistEntry kLoopback{0x7F000001u, 32};

bool isSeparator(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '\0';
}

// Digits only, saturating so that no run of digits wraps into range.
bool parseNumber(std::string_view digits, uint32_t limit, uint32_t& value) noexcept {
    if (digits.empty()) return false;
    uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        // Once v passes the limit it stays put and the remaining characters are only checked for
        // being digits. With limit 255, "2560" stops at 256 and is refused; the largest v
        // reachable is 2559. Leading zeros are accepted, so "007" is 7.
        if (v <= limit) v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > limit) return false;
    value = v;
    return true;
}

// Calls use(entry) for every entry between separators, in order, until it returns false.
template <typename Use>
void forEachEntry(std::string_view text, Use use) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of separators are skipped one by one, so use never gets an empty entry.
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        if (!use(text.substr(i, end - i))) return;
        i = end;
    }
}

}  // namespace

bool parseWhitelistEntry(std::string_view entry, IpWhitelistEntry& out) noexcept {
    // out is written only for a well-formed entry; a malformed one leaves it as it was.
    return whitelistEntryFault(entry, &out) == nullptr;
}

const char* whitelistEntryFault(std::string_view entry, IpWhitelistEntry* parsed) noexcept {
    std::string_view address = entry;
    std::string_view prefix;
    bool hasPrefix = false;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
        address = entry.substr(0, slash);
        prefix = entry.substr(slash + 1);
        hasPrefix = true;
    }
    uint32_t prefixLength = 32;
    if (hasPrefix && !parseNumber(prefix, 32, prefixLength)) {
        return prefix.find('/') != std::string_view::npos ? "a second \"/\""
                                                           : "the prefix length after \"/\" must be 0 to 32";
    }

    uint32_t fields[4] = {0, 0, 0, 0};
    bool wildcard[4] = {false, false, false, false};
    int fieldCount = 0;
    if (!address.empty()) {
        while (true) {
            // Checked before the field is read, which keeps fieldCount inside the two arrays of
            // four.
            if (fieldCount == 4) return "more than four numbers";
            const std::size_t dot = address.find('.');
            const std::string_view field = address.substr(0, dot);
            if (field == "*") {
                wildcard[fieldCount] = true;
            } else if (field.empty()) {
                // A trailing dot ends here too: after "10." the rest is empty.
                return "an empty field between dots";
            } else if (!parseNumber(field, 255, fields[fieldCount])) {
                return "each field must be 0 to 255 or \"*\"";
            }
            ++fieldCount;
            if (dot == std::string_view::npos) break;
            address.remove_prefix(dot + 1);
        }
    } else if (!hasPrefix) {
        return "no address";
    }
    if (parsed == nullptr) return nullptr;
    IpWhitelistEntry& out = *parsed;
    if (!hasPrefix && fieldCount == 4) {
        for (int k = 3; k >= 0 && wildcard[k]; --k) prefixLength -= 8;
    }
    out.address = fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3];
    out.prefixLength = static_cast<int32_t>(prefixLength);
    return nullptr;
}

std::string whitelistTextFault(std::string_view text, uint32_t writer) {
    if (text.size() > IpWhitelist::kTextLength) {
        return "longer than " + std::to_string(IpWhitelist::kTextLength) + " characters";
    }
    int entries = 0;
    std::string fault;
    forEachEntry(text, [&](std::string_view item) {
        if (const char* why = whitelistEntryFault(item, nullptr)) {
            fault = "\"" + std::string(item) + "\": " + why;
        } else if (++entries == IpWhitelist::kCapacity) {
            fault = "more than " + std::to_string(IpWhitelist::kCapacity - 1) + " entries";
        }
        return fault.empty();
    });
    // A client that locks itself out has no way back but the settings file.
    if (fault.empty() && writer != 0) {
        // Asks a real list, so the answer is the one the listener would get from this text;
        // loopback passes whatever the text says.
        IpWhitelist list;
        list.parse(text);
        if (!list.isAllowed(writer)) {
            fault = "the list does not admit " + std::to_string(writer >> 24) + "." +
                    std::to_string((writer >> 16) & 255) + "." + std::to_string((writer >> 8) & 255) + "." +
                    std::to_string(writer & 255) + ", the address this change comes from";
        }
    }
    return fault;
}

IpWhitelist::IpWhitelist() noexcept {
    entries_[0] = kLoopback;
    std::memset(text_, 0, sizeof text_);
}

// The text must not point into text_, which is cleared before the copy.
void IpWhitelist::parse(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.size() > kTextLength) text = text.substr(0, kTextLength);
    std::memset(text_, 0, sizeof text_);
    std::memcpy(text_, text.data(), text.size());

    entries_[0] = kLoopback;
    count_ = 1;
    droppedWarning_.clear();
    surplusWarning_.clear();
    openWarning_.clear();
    int surplus = 0;
    bool open = false;
    forEachEntry(text, [&](std::string_view item) {
        IpWhitelistEntry parsed;
        if (!parseWhitelistEntry(item, parsed)) {
            droppedWarning_ += droppedWarning_.empty() ? "Allowed addresses: dropped malformed entries: " : ", ";
            // Malformed entries are sorted out before the capacity check, so they take no place
            // and are not counted as surplus.
            droppedWarning_ += item;
        } else if (count_ == kCapacity) {
            ++surplus;
        } else {
            // Looked at only for entries that are kept: a prefix of 0 among the surplus opens
            // nothing.
            if (parsed.prefixLength == 0) open = true;
            entries_[count_++] = parsed;
        }
        return true;
    });
    if (surplus > 0) {
        surplusWarning_ = "Allowed addresses: only " + std::to_string(kCapacity - 1) + " entries are kept; " +
                          std::to_string(surplus) + " more dropped";
    }
    if (open) openWarning_ = "Allowed addresses admit every client: the list holds a prefix-0 entry";
}

bool IpWhitelist::refresh(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    if (text.size() > kTextLength) text = text.substr(0, kTextLength);
    // The same two cuts as in parse come first, so like is compared with like; a change beyond the
    // first kTextLength bytes does not count as one.
    if (text.size() == std::strlen(text_) && std::memcmp(text.data(), text_, text.size()) == 0) return false;
    parse(text);
    return true;
}

bool IpWhitelist::isAllowed(uint32_t address) const noexcept {
    for (int i = 0; i < count_; ++i) {
        const IpWhitelistEntry& e = entries_[i];
        // Handled apart because shifting a 32-bit value by 32 is undefined.
        if (e.prefixLength == 0) return true;
        const unsigned shift = static_cast<unsigned>(32 - e.prefixLength);
        if (shift == 0 ? e.address == address : (e.address >> shift) == (address >> shift)) return true;
    }
    return false;
}

bool IpWhitelist::admitsEveryAddress() const noexcept {
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].prefixLength == 0) return true;
    }
    return false;
}

}  // namespace web
