// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/LoopbackReceiver.h"
#include "transport/NetworkInterfaces.h"

namespace {

TEST(NetworkInterfaces, ListsTheLoopbackInterfaceOnceWithItsAddresses) {
    TessarelInstanceConfig config;
    NetworkInterfaceList list(&config);
    EXPECT_FALSE(list.isFilled());
    // The count is what triggers the first fill, so it must be asked for before entries() is
    // walked.
    const int count = list.interfaceCount();  // fills a list never filled
    EXPECT_TRUE(list.isFilled());
    ASSERT_GT(count, 0);

    std::set<std::string> names;
    for (const InterfaceInfo& entry : list.entries()) {
        // insert reports false for a name already present, which is how an interface listed once
        // per address would be noticed.
        EXPECT_TRUE(names.insert(entry.adapterName).second) << entry.adapterName << " listed twice";
        EXPECT_EQ(entry.adapterName.find(':'), std::string::npos) << "an address label is not an interface";
        EXPECT_EQ(entry.interfaceIndex, int(if_nametoindex(entry.adapterName.c_str()))) << entry.adapterName;
        EXPECT_EQ(entry.ipv6Text.find('%'), std::string::npos) << "no scope suffix";
    }
    auto lo = std::find_if(list.entries().begin(), list.entries().end(),
                           [](const InterfaceInfo& e) { return e.adapterName == "lo"; });
    ASSERT_NE(lo, list.entries().end());
    EXPECT_EQ(lo->ipv4Text, "127.0.0.1");
    // A host may run without IPv6, so the address ::1 is expected only where the loopback really
    // has it.
    if (testsupport::hasIPv6Loopback()) {
        EXPECT_EQ(lo->ipv6Text, "::1");
    }
    EXPECT_EQ(lo->interfaceIndex, int(if_nametoindex("lo")));

    // interfaceAt uses the same order as entries(), so an offset into one is valid for the other.
    EXPECT_EQ(list.interfaceAt(int(lo - list.entries().begin())), *lo);
    EXPECT_EQ(list.findInterfaceByName("lo", false).ipv4Text, "127.0.0.1");
    EXPECT_EQ(list.findInterfaceByName("nosuchif0", false).interfaceIndex, -1);
}

TEST(NetworkInterfaces, EntriesAtOrBeyondTheCountArePlaceholders) {
    TessarelInstanceConfig config;
    NetworkInterfaceList list(&config);
    const int count = list.interfaceCount();
    // Valid indexes end at count - 1, so count itself is the first placeholder. The requested
    // index is echoed in the entry, which is why i is part of the expected value.
    for (int i : {count, count + 1, count + 40}) {
        EXPECT_EQ(list.interfaceAt(i), (InterfaceInfo{"Invalid index", "0.0.0.0", "::0", i})) << i;
    }
}

TEST(NetworkInterfaces, LookupNeedsAnAddressOfTheWantedFamilyAndTheLastMatchWins) {
    // For eth0 over IPv4 the first and third entries qualify and the later one wins. The fourth is
    // later still, but it has no address and so must not displace the match.
    const std::vector<InterfaceInfo> entries = {
        {"eth0", "10.0.0.1", "", 2},
        {"wlan0", "", "fe80::1", 3},
        {"eth0", "10.0.0.2", "fd00::2", 4},
        {"eth0", "", "", 5},
        {"Ethernet 2", "192.168.1.9", "", 6},
    };
    // A failed lookup is told by the index -1 and empty texts, unlike the placeholder for an
    // invalid index, which carries readable ones.
    const InterfaceInfo notFound{"", "", "", -1};
    struct Case {
        const char* name;
        bool ipv6;
        InterfaceInfo expected;
    };
    const Case cases[] = {
        {"eth0", false, entries[2]},
        {"eth0", true, entries[2]},
        {"wlan0", true, entries[1]},
        {"wlan0", false, notFound},  // no IPv4 address
        {"Ethernet 2", false, entries[4]},
        {"Ethernet 2", true, notFound},
        {"eth", false, notFound},  // names match whole
        {"ETH0", false, notFound},
        {"", false, notFound},
    };
    // findInterfaceIn works on a list passed in, so these cases do not depend on the interfaces of
    // the host.
    for (const Case& c : cases) EXPECT_EQ(findInterfaceIn(entries, c.name, c.ipv6), c.expected) << c.name << " " << c.ipv6;
}

}  // namespace
