// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/InstanceConfig.h"

namespace {

// An address label ("eth0:1") belongs to its interface.
std::string_view interfaceNameOf(const char* name) {
    std::string_view text(name);
    const size_t colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(0, colon);
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    // Any family but AF_INET is read as IPv6, so callers must check the family first, as
    // listInterfaces does.
    const void* bytes = address->sa_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (inet_ntop(address->sa_family, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace

InterfaceInfo findInterfaceIn(const std::vector<InterfaceInfo>& entries, std::string_view name, bool wantsIPv6) {
    InterfaceInfo result;
    for (const InterfaceInfo& entry : entries) {
        const std::string& text = wantsIPv6 ? entry.ipv6Text : entry.ipv4Text;
        // The search runs on after a match, so the last matching entry wins. Without a match the
        // result stays default-constructed.
        if (entry.adapterName == name && !text.empty()) result = entry;
    }
    return result;
}

void NetworkInterfaceList::listInterfaces(std::vector<InterfaceInfo>& out) const {
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Saved at once, because logging may change errno.
        const int error = errno;
        if (config_ != nullptr)
            config_->logger().log(TessarelLogger::LevelError, "Call to getifaddrs failed with error ({})", error);
        return;
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_name == nullptr) continue;
        const std::string_view name = interfaceNameOf(item->ifa_name);
        // getifaddrs gives one item per address, so an interface's items are merged by name:
        // "eth0" with IPv4, "eth0" with IPv6 and "eth0:1" make one entry.
        auto entry = std::find_if(out.begin(), out.end(), [&](const InterfaceInfo& e) { return e.adapterName == name; });
        if (entry == out.end()) {
            InterfaceInfo info;
            info.adapterName = std::string(name);
            const unsigned index = if_nametoindex(info.adapterName.c_str());
            // if_nametoindex reports failure as 0, which is stored as -1.
            info.interfaceIndex = index == 0 ? -1 : int(index);
            out.push_back(std::move(info));
            // push_back may move the storage and invalidate the old iterator.
            entry = out.end() - 1;
        }
        const sockaddr* address = item->ifa_addr;
        // The entry already exists here, so an interface without an address is still listed.
        if (address == nullptr) continue;
        // The first address of each family is kept; later ones, such as those of a label, are
        // ignored.
        if (address->sa_family == AF_INET && entry->ipv4Text.empty()) entry->ipv4Text = addressText(address);
        if (address->sa_family == AF_INET6 && entry->ipv6Text.empty()) entry->ipv6Text = addressText(address);
    }
    freeifaddrs(list);
}

void NetworkInterfaceList::refresh() {
    std::vector<InterfaceInfo> fresh;
    listInterfaces(fresh);
    entries_ = std::move(fresh);
    // Set even when the listing failed and left no entries, so interfaceCount does not retry;
    // another refresh does.
    filled_ = true;
}

InterfaceInfo NetworkInterfaceList::findInterfaceByName(std::string_view name, bool wantsIPv6) const {
    // Asks the system anew and leaves entries_ alone, so the result can differ from what
    // interfaceAt returns.
    std::vector<InterfaceInfo> now;
    listInterfaces(now);
    return findInterfaceIn(now, name, wantsIPv6);
}

int NetworkInterfaceList::interfaceCount() {
    if (!filled_) refresh();
    return int(entries_.size());
}

InterfaceInfo NetworkInterfaceList::interfaceAt(int index) const {
    // Nothing is filled here: until refresh or interfaceCount has run, every index gets the
    // placeholder below.
    if (index >= 0 && size_t(index) < entries_.size()) return entries_[size_t(index)];
    return {"Invalid index", "0.0.0.0", "::0", index};
}
