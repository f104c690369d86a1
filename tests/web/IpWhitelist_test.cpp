// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/IpWhitelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web::IpWhitelist;

// The first octet lands in the top byte, so ip(127, 0, 0, 1) is 0x7f000001, the same host order as
// the writer addresses further down. Nothing is masked: an argument above 255 would spill into the
// octet to its left.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The defaulted comparison lets EXPECT_EQ check whole vectors of entries, order and length
// included.
struct Entry {
    uint32_t address;
    int prefix;
    bool operator==(const Entry&) const = default;
};

// Starts at 1 because entry 0 is the loopback entry, which count() includes and the parse test
// checks by itself.
std::vector<Entry> entriesOf(const IpWhitelist& list) {
    std::vector<Entry> out;
    for (int i = 1; i < list.count(); ++i) out.push_back({list.entry(i).address, list.entry(i).prefixLength});
    return out;
}

struct ParseCase {
    const char* text;
    std::vector<Entry> entries;  // behind 127.0.0.1/32
    const char* dropped;         // the entries named in the warning, "" when none
    bool open;
};

TEST(IpWhitelist, ParsesTheDocumentedFormsAndDropsTheRest) {
    const ParseCase cases[] = {
        {"", {}, "", false},
        {"/0", {{0, 0}}, "", true},
        {"127.0.0.1", {{ip(127, 0, 0, 1), 32}}, "", false},
        {"192.168.100.127", {{ip(192, 168, 100, 127), 32}}, "", false},
        {"172.22.16.0/24 172.22.16/24 172.22.16.*",
         {{ip(172, 22, 16, 0), 24}, {ip(172, 22, 16, 0), 24}, {ip(172, 22, 16, 0), 24}}, "", false},
        {"192.168.*.* 10.*.*.* *.*.*.*",
         {{ip(192, 168, 0, 0), 16}, {ip(10, 0, 0, 0), 8}, {0, 0}}, "", true},
        {"10.* 192.168.*.5 10.*.0.*", {{ip(10, 0, 0, 0), 32}, {ip(192, 168, 0, 5), 32}, {ip(10, 0, 0, 0), 24}}, "",
         false},
        {"10.1 192/8", {{ip(10, 1, 0, 0), 32}, {ip(192, 0, 0, 0), 8}}, "", false},
        {"1.1.1.1,,2.2.2.2; 3.3.3.3",
         {{ip(1, 1, 1, 1), 32}, {ip(2, 2, 2, 2), 32}, {ip(3, 3, 3, 3), 32}}, "", false},
        {"10.0.0.1\r\n10.0.0.2\t10.0.0.3",
         {{ip(10, 0, 0, 1), 32}, {ip(10, 0, 0, 2), 32}, {ip(10, 0, 0, 3), 32}}, "", false},
        // An octet or prefix out of range, which could widen access or wrap, drops the entry.
        {"1.2.3.300", {}, "1.2.3.300", false},
        {"10.0.0.1/33", {}, "10.0.0.1/33", false},
        {"10.0.0.0/", {}, "10.0.0.0/", false},
        {"a1b2", {}, "a1b2", false},
        {".5", {}, ".5", false},
        {"1.2.3.4.5 10.0.0.0/8.1 1/2/3 1..2 99999999999 localhost",
         {}, "1.2.3.4.5, 10.0.0.0/8.1, 1/2/3, 1..2, 99999999999, localhost", false},
        {"1.2.3.4/31 8.8.8.8 bad", {{ip(1, 2, 3, 4), 31}, {ip(8, 8, 8, 8), 32}}, "bad", false},
    };
    for (const ParseCase& c : cases) {
        IpWhitelist list;
        list.parse(c.text);
        // Holds for the empty and the malformed texts too: the loopback entry does not depend on
        // the text.
        EXPECT_EQ(list.entry(0).address, ip(127, 0, 0, 1)) << c.text;
        EXPECT_EQ(list.entry(0).prefixLength, 32) << c.text;
        EXPECT_EQ(entriesOf(list), c.entries) << c.text;
        const std::string dropped = c.dropped[0] ? std::string("Allowed addresses: dropped malformed entries: ") +
                                                       c.dropped
                                                 : std::string();
        EXPECT_EQ(list.droppedWarning(), dropped) << c.text;
        EXPECT_EQ(!list.openWarning().empty(), c.open) << c.text;
    }
}

TEST(IpWhitelist, Matching) {
    struct Case {
        const char* text;
        uint32_t client;
        bool allowed;
    };
    const Case cases[] = {
        {"", ip(127, 0, 0, 1), true},
        {"", ip(127, 0, 0, 2), false},
        {"/0", ip(203, 0, 113, 7), true},
        {"*.*.*.*", ip(203, 0, 113, 7), true},
        {"127.0.0.2", ip(127, 0, 0, 2), true},
        {"127.0.0.0/8", ip(127, 0, 0, 2), true},
        {"127.0.0.*", ip(127, 0, 0, 2), true},
        {"127.0.0.2/33", ip(127, 0, 0, 2), false},
        {"172.22.16.*", ip(172, 22, 16, 255), true},
        {"172.22.16.*", ip(172, 22, 17, 0), false},
        {"192.168.1.77/24", ip(192, 168, 1, 0), true},
        {"10.1.2.3/8", ip(10, 200, 0, 1), true},
        {"1.2.3.4/31", ip(1, 2, 3, 5), true},
        {"1.2.3.4/31", ip(1, 2, 3, 6), false},
        {"1.2.3.300", ip(1, 2, 4, 44), false},
    };
    for (const Case& c : cases) {
        IpWhitelist list;
        list.parse(c.text);
        EXPECT_EQ(list.isAllowed(c.client), c.allowed) << c.text << " " << std::hex << c.client;
    }
}

// A client no IPv4 entry can name (IPv6 behind a proxy) is admitted only by an entry of every address.
TEST(IpWhitelist, AdmitsEveryAddressOnlyWithAnEntryOfPrefixZero) {
    const struct {
        const char* text;
        bool every;
    } cases[] = {
        {"", false}, {"/0", true}, {"*.*.*.*", true}, {"10.0.0.0/8 /0", true}, {"0.0.0.0/1 128.0.0.0/1", false},
        {"10.0.0.0/8", false}, {"/33", false}, {"10.*.*.*", false},
    };
    for (const auto& c : cases) {
        IpWhitelist list;
        list.parse(c.text);
        EXPECT_EQ(list.admitsEveryAddress(), c.every) << c.text;
    }
}

TEST(IpWhitelist, KeepsTwoHundredFiftyFiveEntriesAndWarnsOnceForTheRest) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " ";
    IpWhitelist list;
    list.parse(text);
    // Only the first 1024 characters count: about 80 entries of that text.
    EXPECT_LT(list.count(), 256);
    std::string shortText;
    // The numbers run 0 to 199 and then 0 to 99, which takes 690 + 290 = 980 characters, so all
    // 300 entries lie inside the text limit and only the entry limit cuts them. Repeated values
    // stay entries of their own.
    for (int i = 0; i < 300; ++i) shortText += std::to_string(i % 200) + ",";
    ASSERT_LE(shortText.size(), IpWhitelist::kTextLength);
    list.parse(shortText);
    // The second parse() replaces the first list: 256 is the loopback entry plus 255 of the new
    // text. Entry 255 comes from i = 254, and 254 % 200 is 54; the other 300 - 255 = 45 are
    // counted in the warning.
    ASSERT_EQ(list.count(), 256);
    EXPECT_EQ(list.entry(255).address, ip(54, 0, 0, 0));
    EXPECT_EQ(list.surplusWarning(), "Allowed addresses: only 255 entries are kept; 45 more dropped");
}

TEST(IpWhitelist, RefreshRebuildsOnlyWhenTheTextChanged) {
    IpWhitelist list;
    list.parse("10.0.0.1");
    // The result tells whether the list was rebuilt; an equal text leaves the entries from parse()
    // in force.
    EXPECT_FALSE(list.refresh("10.0.0.1"));
    EXPECT_FALSE(list.isAllowed(ip(10, 0, 0, 2)));
    EXPECT_TRUE(list.refresh("10.0.0.2"));
    EXPECT_TRUE(list.isAllowed(ip(10, 0, 0, 2)));
    EXPECT_FALSE(list.isAllowed(ip(10, 0, 0, 1)));
    // Only the first 1024 characters are compared.
    const std::string longText = std::string(1024, ' ') + "10.0.0.3";
    // The address lies behind 1024 blanks, so the text differs from the stored one and is taken,
    // yet adds no entry. The next text differs only past that limit and counts as unchanged.
    EXPECT_TRUE(list.refresh(longText));
    EXPECT_FALSE(list.refresh(std::string(1024, ' ') + "10.0.0.4"));
    EXPECT_EQ(list.count(), 1);
}

}  // namespace

namespace {

// A text is kept only when every entry in it is used: each refusal names the
// entry and what is wrong with it.
TEST(IpWhitelistTextFault, RefusesATextWithAnEntryThatWouldBeDropped) {
    struct Case {
        const char* text;
        const char* fault;  // "" when the text is kept
    };
    const Case cases[] = {
        {"", ""},
        {"/0", ""},
        {"127.0.0.1 192.168/16, 10.*.*.*;172.22.16.0/24\t172.22.16/24", ""},
        {"192.168.1.0/32", ""},
        {"192.168.1.0/33", "\"192.168.1.0/33\": the prefix length after \"/\" must be 0 to 32"},
        {"127.0.0.1 127.0.0.2/33", "\"127.0.0.2/33\": the prefix length after \"/\" must be 0 to 32"},
        {"10.0.0.0/", "\"10.0.0.0/\": the prefix length after \"/\" must be 0 to 32"},
        {"10.0.0.0/8/8", "\"10.0.0.0/8/8\": a second \"/\""},
        {"192.168.1.256", "\"192.168.1.256\": each field must be 0 to 255 or \"*\""},
        {"192.168.l.1", "\"192.168.l.1\": each field must be 0 to 255 or \"*\""},
        {"1.2.3.4.5", "\"1.2.3.4.5\": more than four numbers"},
        {"1..2", "\"1..2\": an empty field between dots"},
        {"1.2.3.4 5.6.7.8x 9.9.9.9.9", "\"5.6.7.8x\": each field must be 0 to 255 or \"*\""},  // the first one
    };
    for (const auto& c : cases) EXPECT_EQ(web::whitelistTextFault(c.text), c.fault) << c.text;
}

// A client cannot lock itself out: a list that would refuse the address the
// change comes from is refused, naming it; 127.0.0.1 is always admitted.
TEST(IpWhitelistTextFault, RefusesAListThatShutsOutItsWriter) {
    struct Case {
        const char* text;
        uint32_t writer;    // host order; 0: not a client
        const char* fault;  // "" when the text is kept
    };
    constexpr uint32_t kSecond = 0x7f000002;     // 127.0.0.2
    constexpr uint32_t kStudio = 0xc0a8010a;     // 192.168.1.10
    // An empty list still admits 0x7f000001 through the loopback entry, but not 127.0.0.2. In the
    // last case the malformed entry is reported rather than the shut-out writer, although both
    // apply.
    const Case cases[] = {
        {"", 0, ""},
        {"", 0x7f000001, ""},
        {"", kSecond, "the list does not admit 127.0.0.2, the address this change comes from"},
        {"127.0.0.1", kSecond, "the list does not admit 127.0.0.2, the address this change comes from"},
        {"127.0.0.2", kSecond, ""},
        {"127.0.0.0/8", kSecond, ""},
        {"10.0.0.0/8", kStudio, "the list does not admit 192.168.1.10, the address this change comes from"},
        {"10.0.0.0/8 192.168.1.*", kStudio, ""},
        {"192.168.1.10/33", kStudio, "\"192.168.1.10/33\": the prefix length after \"/\" must be 0 to 32"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::whitelistTextFault(c.text, c.writer), c.fault) << c.text;
}

TEST(IpWhitelistTextFault, CountsAndLength) {
    std::string entries;
    // 255 times three characters is 765, far below the text limit, so one more "/8" can fail only
    // on the number of entries.
    for (int i = 0; i < 255; ++i) entries += "/8 ";
    EXPECT_EQ(web::whitelistTextFault(entries), "") << "255 entries fit behind the loopback entry";
    EXPECT_EQ(web::whitelistTextFault(entries + "/8"), "more than 255 entries");
    EXPECT_EQ(web::whitelistTextFault(std::string(1025, ' ')), "longer than 1024 characters");
    EXPECT_EQ(web::whitelistTextFault(std::string(1024, ' ')), "");
}

}  // namespace
