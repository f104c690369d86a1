// SPDX-License-Identifier: GPL-3.0-or-later
// The IPv4 allow-list of the web server, parsed from the allowed-address text.
// Entry 0 is always 127.0.0.1/32. Entries are a[.b[.c[.d]]][/p] with fields
// 0-255 or "*" (trailing "*" of a four-field entry widen the prefix by 8 each)
// and p 0-32, or /p alone; separators are blank, tab, CR, LF, "," and ";".
// An entry in any other form is dropped and named in a warning, never widened.
// The listener checks each accepted address against its own copy (no lock);
// the text check runs on the thread that sets the parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

struct IpWhitelistEntry {
    uint32_t address;  // host order
    int32_t prefixLength;
};

class IpWhitelist {
public:
    static constexpr int kCapacity = 256;
    static constexpr std::size_t kTextLength = 1024;

    IpWhitelist() noexcept;

    // Rebuilds the list from the first kTextLength bytes of the text (up to a NUL).
    void parse(std::string_view text);
    // Rebuilds when the text differs from the one last parsed; true when it did.
    bool refresh(std::string_view text);
    bool isAllowed(uint32_t hostOrderAddress) const noexcept;
    // Whether an entry admits every address (a prefix of 0), IPv6 clients of a proxy too.
    bool admitsEveryAddress() const noexcept;

    int count() const noexcept { return count_; }
    const IpWhitelistEntry& entry(int i) const noexcept { return entries_[i]; }

    // What the last parse has to say, one log line each; empty when nothing.
    const std::string& droppedWarning() const noexcept { return droppedWarning_; }
    const std::string& surplusWarning() const noexcept { return surplusWarning_; }
    const std::string& openWarning() const noexcept { return openWarning_; }

private:
    IpWhitelistEntry entries_[kCapacity];
    int count_ = 1;
    char text_[kTextLength + 1];  // the text last parsed
    std::string droppedWarning_;
    std::string surplusWarning_;
    std::string openWarning_;
};

// Parses one entry (no separators inside); false when malformed.
bool parseWhitelistEntry(std::string_view entry, IpWhitelistEntry& out) noexcept;
// What is wrong with one entry, or null when it is well formed (then stored in
// parsed, when given).
const char* whitelistEntryFault(std::string_view entry, IpWhitelistEntry* parsed) noexcept;
// Why a whole allowed-address text would not be kept as it stands: its first
// malformed entry with the fault, too many entries, too long, or, when the
// change comes from a client (`writer`, host order, not 0), a list that would
// refuse that client; empty when every entry is used.
std::string whitelistTextFault(std::string_view text, uint32_t writer = 0);

}  // namespace web
