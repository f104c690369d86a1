// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's network interfaces with their first IPv4 and first IPv6
// address: the interface choice of the destination rows, and the adapter a
// destination's socket is bound to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TessarelInstanceConfig;

struct InterfaceInfo {
    std::string adapterName;  // the interface name ("lo", "eth0")
    std::string ipv4Text;     // first IPv4 address, empty when none
    std::string ipv6Text;     // first IPv6 address without scope suffix, empty when none
    int interfaceIndex = -1;  // -1 in a "not found" result

    bool operator==(const InterfaceInfo&) const = default;
};

// The entry named name that has an address text of the wanted family; the last
// such entry wins. Not found: empty texts and index -1.
InterfaceInfo findInterfaceIn(const std::vector<InterfaceInfo>& entries, std::string_view name, bool wantsIPv6);

// Not thread-safe: each list belongs to one thread (the model root's to the
// thread that builds the parameters, a binding's to the socket thread).
class NetworkInterfaceList {
public:
    explicit NetworkInterfaceList(TessarelInstanceConfig* config) noexcept : config_(config) {}

    // Enumerates the interfaces now into out, one entry per interface name in
    // the order the names first appear; the held entries are not touched.
    void listInterfaces(std::vector<InterfaceInfo>& out) const;
    // Enumerates into the held entries.
    void refresh();
    // Looks the name up in a fresh enumeration (the held entries are not used).
    InterfaceInfo findInterfaceByName(std::string_view name, bool wantsIPv6) const;

    // For the interface options: the count refreshes a list that was never
    // filled; an index at or beyond the count gives a placeholder entry.
    int interfaceCount();
    InterfaceInfo interfaceAt(int index) const;

    bool isFilled() const noexcept { return filled_; }
    const std::vector<InterfaceInfo>& entries() const noexcept { return entries_; }

private:
    TessarelInstanceConfig* config_;
    bool filled_ = false;
    std::vector<InterfaceInfo> entries_;
};
