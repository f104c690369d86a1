// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/FecGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"

namespace {

using transporttest::Bytes;
using transporttest::hexBytes;

// The bytes are copied inside the delivery callback, so a test can still inspect them after the
// group has gone on to reuse its buffers.
struct Delivered {
    Bytes bytes;
    int64_t position;
    TRP::Priority priority;
};

// A group on its own configuration, recording what it delivers.
struct GroupFixture {
    TessarelInstanceConfig config;
    platform::FakeMonotonicClock clock{1'000'000'000'000};
    std::vector<Delivered> delivered;
    // Declared last so that it is destroyed first, while the configuration and the list its
    // callback writes to still exist. The callback captures this, so a fixture must stay where it
    // was built.
    std::unique_ptr<FecGroup> group;

    GroupFixture(int k, int m, int format = 3) {
        config.streamSettings.redundancyK = k;
        config.streamSettings.redundancyM = m;
        config.streamSettings.streamFormat = format;
        group = std::make_unique<FecGroup>(
            &config,
            [this](const uint8_t* d, uint32_t n, int64_t position, TRP::Priority p) {
                delivered.push_back({Bytes(d, d + n), position, p});
            },
            clock);
    }

    // A datagram of the given length whose byte 1 has only the source flag.
    void add(uint32_t length, uint64_t position, int32_t count = 2040, uint8_t fill = 0xA7) {
        // A slot keeps the bytes it is given, so the fill value lets a test tell datagram content
        // from padding.
        Bytes datagram(length, fill);
        // The guard keeps datagrams of zero or one byte possible, as they have no byte 1.
        if (length > 1) datagram[1] = 0x02;
        group->addDataPacket(datagram.data(), length, position, count);
    }
};

// The redundancy header takes the first 11 bytes and the recovery block follows it. The packet
// must be at least that long.
Bytes header(const Delivered& d) {
    return Bytes(d.bytes.begin(), d.bytes.begin() + 11);
}

TEST(FecGroup, RedundancyHeaders) {
    {
        GroupFixture f(4, 2, 3);
        for (int i = 0; i < 4; ++i) f.add(100, 0x01020304u + 2040u * uint32_t(i));
        ASSERT_EQ(f.delivered.size(), 2u);
        // Both headers carry the position of the group's first datagram and not of its last. They
        // differ in a single bit, 02 against 82 in the ninth byte, since only the block index
        // differs.
        EXPECT_EQ(header(f.delivered[0]), hexBytes("03 80 81 01 82 03 FC 00 02 01 00"));
        EXPECT_EQ(header(f.delivered[1]), hexBytes("03 80 81 01 82 03 FC 00 82 01 00"));
        for (const auto& d : f.delivered) {
            EXPECT_EQ(d.priority, TRP::PriorityRedundancy);
            EXPECT_EQ(d.position, -1);
            // The longest datagram of 100 bytes is rounded up to the next multiple of 8, 104, and
            // the header of 11 comes on top.
            EXPECT_EQ(d.bytes.size(), 11u + 104u);
        }
    }
    {
        GroupFixture f(8, 3, 1);
        // The first position is the largest 32-bit value, and the later ones go beyond 32 bits.
        // The sum is therefore made in 64 bits.
        for (int i = 0; i < 8; ++i) f.add(100, 0xFFFFFFFFu + 2040u * uint64_t(i));
        ASSERT_EQ(f.delivered.size(), 3u);
        EXPECT_EQ(header(f.delivered[2]), hexBytes("01 FF FF FF FF 83 FC 01 04 01 80"));
    }
}

// The longest datagram of 1061 bytes makes blocks of 1064; the stored copies
// are padded, the caller's datagram is not.
TEST(FecGroup, PadsItsCopiesToTheBlockSize) {
    GroupFixture f(3, 2);
    for (int i = 0; i < 3; ++i) f.add(2000, uint64_t(i) * 2040, 2040, 0xEE);  // leaves stale bytes in the slots
    f.delivered.clear();

    Bytes sent(1061, 0xA7);
    sent[1] = 0x02;
    const Bytes before = sent;
    // The longest datagram comes first, but the block size is known only when the third completes
    // the group. Padding is thus applied to the slots at completion, not on arrival.
    f.group->addDataPacket(sent.data(), 1061, 0, 2040);
    f.add(1060, 2040);
    f.add(700, 4080);
    EXPECT_EQ(sent, before);
    ASSERT_EQ(f.delivered.size(), 2u);
    EXPECT_EQ(f.delivered[0].bytes.size(), 11u + 1064u);

    struct Expect {
        uint32_t length;
        uint8_t byte1;
        std::vector<std::pair<size_t, uint8_t>> bytes;
    };
    // The padding length sits at the end of the block, and byte 1 tells its form. Up to 1064, 1061
    // bytes need 3, so flag 0x04 is added and the last byte is 3. For 700 bytes the gap is 364 =
    // 0x016C, which needs two bytes, so flag 0x08 is added and the block ends in 01 6C.
    const Expect expected[] = {
        {1061, 0x06, {{1061, 0}, {1062, 0}, {1063, 3}}},
        {1060, 0x06, {{1060, 0}, {1061, 0}, {1062, 0}, {1063, 4}}},
        {700, 0x0A, {{700, 0}, {1061, 0}, {1062, 0x01}, {1063, 0x6C}}},
    };
    for (int i = 0; i < 3; ++i) {
        const uint8_t* slot = f.group->slotData(i);
        EXPECT_EQ(slot[1], expected[i].byte1) << i;
        for (auto [at, value] : expected[i].bytes) EXPECT_EQ(slot[at], value) << "slot " << i << " byte " << at;
        // The loop stops before the last two bytes because the padding length may occupy both. A
        // missed clearing would show here as 0xEE from the first group.
        for (uint32_t at = expected[i].length; at + 2 < 1064; ++at) ASSERT_EQ(slot[at], 0) << "slot " << i << " byte " << at;
        EXPECT_EQ(slot[2], 0xA7) << "the datagram itself is kept";
    }
    // Recovery block 0 is the XOR of the padded blocks.
    for (size_t at = 0; at < 1064; ++at) {
        ASSERT_EQ(f.delivered[0].bytes[11 + at], f.group->slotData(0)[at] ^ f.group->slotData(1)[at] ^ f.group->slotData(2)[at]);
    }
}

TEST(FecGroup, EqualLengthsOnAMultipleOf8NeedNoPadding) {
    GroupFixture f(3, 1);
    for (int i = 0; i < 3; ++i) f.add(1064, uint64_t(i) * 2040);
    // The slots are still readable after the group has completed. Byte 1 keeps only the source
    // flag, so a receiver finds no padding to strip.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.group->slotData(i)[1], 0x02) << i;
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].bytes.size(), 11u + 1064u);
}

TEST(FecGroup, SingleDatagramGroupsCarryPaddedCopies) {
    // With k = 1 each datagram completes a group of its own and is sent three times. The first is
    // padded from 13 to 16 bytes with a count of 3, while the second already has 16 and stays as
    // it is.
    GroupFixture f(1, 3);
    f.add(13, 500, 2040, 0x5A);
    f.add(16, 2540, 2040, 0x5B);
    ASSERT_EQ(f.delivered.size(), 6u);
    Bytes padded13(16, 0x5A);
    padded13[1] = 0x02 | 0x04;
    padded13[13] = padded13[14] = 0;
    padded13[15] = 3;
    Bytes copy16(16, 0x5B);
    copy16[1] = 0x02;
    for (int j = 0; j < 6; ++j) {
        auto h = testreceiver::parseRedundancyHeader(f.delivered[size_t(j)].bytes.data(), f.delivered[size_t(j)].bytes.size());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->dataCount, 1);
        EXPECT_EQ(h->index, j % 3);
        EXPECT_EQ(h->firstPosition, j < 3 ? 500u : 2540u);
        EXPECT_EQ(Bytes(f.delivered[size_t(j)].bytes.begin() + 11, f.delivered[size_t(j)].bytes.end()), j < 3 ? padded13 : copy16);
    }
}

// Redundancy switched off drops the partial group: the next group starts
// afresh with its own first position.
TEST(FecGroup, SwitchedOffRedundancyStoresNothingAndDropsThePartialGroup) {
    for (auto [k, m] : {std::pair{0, 2}, {4, 0}, {0, 0}}) {
        GroupFixture f(4, 2);
        f.add(100, 0);
        f.add(100, 2040);
        // The group reads its configuration through a pointer on later calls, so this change takes
        // effect with the next datagram, while two of four are stored.
        f.config.streamSettings.redundancyK = k;
        f.config.streamSettings.redundancyM = m;
        // Eight datagrams would be enough for two groups of four, so an empty result means that
        // they were not stored.
        for (int i = 2; i < 10; ++i) f.add(100, uint64_t(i) * 2040);
        EXPECT_TRUE(f.delivered.empty());
        EXPECT_EQ(f.group->count(), 0);
        EXPECT_EQ(f.group->maxLength(), 0u);

        f.config.streamSettings.redundancyK = 4;
        f.config.streamSettings.redundancyM = 2;
        for (int i = 10; i < 14; ++i) f.add(100, uint64_t(i) * 2040);
        ASSERT_EQ(f.delivered.size(), 2u);
        // Had the two early datagrams survived, the group would have completed with them and
        // carried the first position 0 instead of 20400.
        EXPECT_EQ(testreceiver::parseRedundancyHeader(f.delivered[0].bytes.data(), 11)->firstPosition, 10u * 2040u);
        EXPECT_EQ(testreceiver::parseRedundancyHeader(f.delivered[0].bytes.data(), 11)->dataCount, 4);
    }
}

TEST(FecGroup, SmallerKCompletesTheGroupWithTheNextDatagram) {
    GroupFixture f(6, 2);
    for (int i = 0; i < 3; ++i) f.add(100, uint64_t(i) * 2040);
    // Three datagrams are already stored, more than the new k. Completion must therefore test for
    // at least k, because a test for equality would never be met; the header then carries the real
    // count of 4, not the configured 2.
    f.config.streamSettings.redundancyK = 2;
    f.add(100, 3 * 2040);
    ASSERT_EQ(f.delivered.size(), 2u);
    EXPECT_EQ(testreceiver::parseRedundancyHeader(f.delivered[0].bytes.data(), 11)->dataCount, 4);
}

TEST(FecGroup, RefusedCodeSendsOnlyTheDataAndWarns) {
    struct Case {
        int k, m;
        bool refused;
    };
    // The limit is k + m = 256, so each refused pair at 257 stands beside an accepted one at 256.
    // A negative m is treated as a refused code with a warning, not as redundancy switched off.
    for (const Case c : {Case{2, 255, true}, Case{2, 254, false}, Case{200, 57, true}, Case{200, 56, false},
                         Case{3, -1, true}}) {
        GroupFixture f(c.k, c.m);
        testsupport::LogCapture capture(f.config);
        for (int i = 0; i < c.k; ++i) f.add(64, uint64_t(i) * 2040);
        EXPECT_EQ(f.delivered.size(), c.refused ? 0u : size_t(c.m)) << c.k << "+" << c.m;
        const auto lines = capture.flush();
        EXPECT_EQ(transporttest::countText(lines, "Failed to generate data for redundant blocks"), c.refused ? 1u : 0u);
        bool posted = false;
        // The warning has to reach the status messages as well as the log, so both are checked.
        for (const auto& [type, text] : capture.statusMessages()) {
            if (text == "Failed to generate data for redundant blocks" && type == StatusWarning) posted = true;
        }
        EXPECT_EQ(posted, c.refused) << c.k << "+" << c.m;
        EXPECT_EQ(f.group->count(), 0) << "the next group starts normally";
    }
}

// The rule the rate limit and the pages' cost of error correction follow is
// what a group really sends: redundancy exactly when the rule says so.
TEST(FecGroup, TheRuleOfGroupsWithRedundancyIsWhatAGroupSends) {
    struct Case {
        int k, m;
    };
    for (const Case c : {Case{2, 255}, Case{2, 254}, Case{200, 57}, Case{200, 56}, Case{1, 255}, Case{255, 1},
                         Case{4, 0}, Case{0, 4}}) {
        GroupFixture f(c.k, c.m);
        testsupport::LogCapture capture(f.config);
        // At least one datagram is added even for k = 0, so that the group gets a chance to send
        // something it should not.
        for (int i = 0; i < std::max(c.k, 1); ++i) f.add(64, uint64_t(i) * 2040);
        EXPECT_EQ(!f.delivered.empty(), TRP::Erasure::groupSendsRedundancy(c.k, c.m)) << c.k << "+" << c.m;
    }
}

// k = 64 with m = 255 is refused at every group, one group every 0.68 s:
// a line at most once a second, carrying the count of the groups held back.
TEST(FecGroup, ARefusalAtEveryGroupIsToldAtMostOnceASecond) {
    GroupFixture f(64, 255);
    testsupport::LogCapture capture(f.config);
    for (int group = 0; group < 300; ++group) {
        for (int i = 0; i < 64; ++i) f.add(64, uint64_t(group * 64 + i) * 2040);
        // The clock advances 64 * 10,625,000 ns = 0.68 s after each group. The refusal at 0 s is
        // logged, the one at 0.68 s is held back, and the one at 1.36 s is logged with one
        // suppressed, which gives 1 + 149 lines for 300 groups.
        f.clock.advance(64 * 10'625'000);
    }
    EXPECT_TRUE(f.delivered.empty());
    const auto lines = capture.flush();
    const std::string text = "Failed to generate data for redundant blocks";
    EXPECT_EQ(transporttest::countStarting(lines, text), 150u) << "every other group";
    EXPECT_EQ(transporttest::countText(lines, text), 1u) << "the first at once";
    EXPECT_EQ(transporttest::countText(lines, text + " (1 more suppressed)"), 149u);
}

TEST(FecGroup, LongestDatagramOf4080BytesIsTheLimit) {
    // 4080 is already a multiple of 8 and gives packets of 11 + 4080 = 4091 bytes. 4081 is rounded
    // up to 4088 and gives 4099, and 4095 is rounded up to 4096 and gives 4107; both are too
    // large.
    for (uint32_t longest : {4080u, 4081u, 4095u}) {
        GroupFixture f(2, 3);
        testsupport::LogCapture capture(f.config);
        f.add(100, 0);
        f.add(longest, 2040);
        const auto lines = capture.flush();
        if (longest == 4080) {
            ASSERT_EQ(f.delivered.size(), 3u);
            for (const auto& d : f.delivered) EXPECT_EQ(d.bytes.size(), 4091u);
        } else {
            EXPECT_TRUE(f.delivered.empty());
            // One line for the three datagrams: the line repeats at most once a second.
            EXPECT_EQ(transporttest::countText(lines, "Redundancy packet too large: " + std::to_string(11 + 4088 + (longest > 4088 ? 8 : 0)) + " bytes"), 1u) << longest;
        }
    }
}

TEST(FecGroup, FormatByteFollowsTheConfigurationAtCompletion) {
    GroupFixture f(2, 1, 3);
    f.add(100, 0);
    // The format changes between the first and the last datagram of the group. The header is built
    // at completion, so it takes the new value.
    f.config.streamSettings.streamFormat = 1;
    f.add(100, 2040);
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].bytes[0], 1);
}

}  // namespace
