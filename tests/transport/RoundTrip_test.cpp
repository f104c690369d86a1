// SPDX-License-Identifier: GPL-3.0-or-later
// Builder -> group -> protection -> queue -> lossy network -> test receiver:
// every data datagram must come back exactly as it was queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"
#include "transport/StreamProtector.h"
#include "transport/TRPSender.h"

namespace {

using transporttest::Bytes;
using transporttest::RecordingSink;

const testreceiver::Key kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr const char* kKeyText = "2b7e151628aed2a6abf7158809cf4f3c";

struct Stream {
    TessarelInstanceConfig config;
    RecordingSink sink;
    TRPSender sender;
    std::mt19937 random;

    Stream(int k, int m, uint32_t seed) : sender(&config, sink), random(seed) {
        config.streamSettings.redundancyK = k;
        config.streamSettings.redundancyM = m;
    }

    // One block with a random payload; every other group opens with a block of
    // 1600 bytes, a multiple of 8 longer than the rest, so that trailer sizes
    // 0, 1 and 2 all occur.
    void sendBlock(bool longest) {
        const uint32_t length = longest ? 1600 - 15 : uint32_t(std::uniform_int_distribution<int>(20, 1400)(random));
        Bytes payload(length);
        for (auto& b : payload) b = uint8_t(random());
        sender.sendBlock(payload.data(), 3, length, 2040, random() % 8 == 0, random() % 2, random() % 2, true, true,
                         float(random() % 2040), int32_t(random() % 86400), 0.5f);
    }
};

// The pad a group's copy of a datagram of this length gets: t of 0, 1 or 2.
int trailerSize(size_t length, size_t longest) {
    const size_t c = std::min<size_t>((longest + 7) & ~size_t(7), 4096);
    const size_t pad = length < c ? c - length : 0;
    return pad == 0 ? 0 : pad < 256 ? 1 : 2;
}

struct Case {
    int k, m;
    bool protect;
};

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, EveryDataDatagramComesBackAsQueued) {
    const auto [k, m, protect] = GetParam();
    const int groups = k >= 64 ? 3 : 6;
    Stream stream(k, m, uint32_t(k * 100 + m));
    for (int i = 0; i < groups * k; ++i) stream.sendBlock(i % (2 * k) == 0);
    const auto& queued = stream.sink.queued;
    ASSERT_EQ(queued.size(), size_t(groups * (k + m)));

    std::map<uint32_t, Bytes> sentData;
    std::set<int> trailers;
    for (int g = 0; g < groups; ++g) {
        size_t longest = 0;
        for (int i = 0; i < k; ++i) longest = std::max(longest, queued[size_t(g * (k + m) + i)].bytes.size());
        for (int i = 0; i < k; ++i) {
            const Bytes& d = queued[size_t(g * (k + m) + i)].bytes;
            sentData[testreceiver::parseDataHeader(d.data(), d.size())->samplePosition] = d;
            trailers.insert(trailerSize(d.size(), longest));
        }
    }
    EXPECT_EQ(trailers, (std::set<int>{0, 1, 2}));

    std::unique_ptr<StreamEncryptor> protector;
    std::optional<testreceiver::TestReceiver> receiver;
    if (protect) {
        stream.config.streamSettings.setCurrentKey(kKeyText);
        stream.config.streamSettings.protectionEnabled = true;
        protector = std::make_unique<StreamEncryptor>(&stream.config);
        receiver.emplace(kKey);
    } else {
        receiver.emplace();
    }

    // In every group up to m datagrams are lost, data or redundancy; where
    // m >= k the first group loses all of its data.
    std::mt19937 random(uint32_t(k * 7 + m));
    int lost = 0;
    for (int g = 0; g < groups; ++g) {
        std::vector<int> order(size_t(k + m));
        for (int i = 0; i < k + m; ++i) order[size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), random);
        const int drops = (g == 0 && m >= k) ? k : int(random() % uint32_t(m + 1));
        std::set<int> dropped(order.begin(), order.begin() + drops);
        if (g == 0 && m >= k) {
            dropped.clear();
            for (int i = 0; i < k; ++i) dropped.insert(i);
        }
        for (int i = 0; i < k + m; ++i) {
            if (dropped.count(i)) {
                lost += i < k;
                continue;
            }
            Bytes datagram = queued[size_t(g * (k + m) + i)].bytes;
            if (protector) {
                const uint32_t n = uint32_t(datagram.size());
                datagram.resize(TRP::kSlotBytes);
                ASSERT_EQ(protector->protectPacket(datagram.data(), n), n + 1);
                datagram.resize(n + 1);
            }
            ASSERT_NE(receiver->receive(datagram), testreceiver::TestReceiver::Kind::Rejected);
        }
    }
    EXPECT_EQ(receiver->recover(), lost);
    EXPECT_EQ(receiver->unrecoverableGroups(), 0);
    ASSERT_EQ(receiver->dataDatagrams().size(), sentData.size());
    for (const auto& [position, datagram] : sentData) {
        ASSERT_EQ(receiver->dataDatagrams().at(position), datagram) << "position " << position;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, RoundTrip,
                         ::testing::Values(Case{3, 2, false}, Case{4, 2, true}, Case{5, 5, false}, Case{5, 5, true},
                                           Case{8, 7, true}, Case{10, 12, false}, Case{10, 12, true},
                                           Case{64, 4, false}, Case{64, 4, true}),
                         [](const auto& info) {
                             return "k" + std::to_string(info.param.k) + "m" + std::to_string(info.param.m) +
                                    (info.param.protect ? "Protected" : "Clear");
                         });

// Redundancy switched off in the middle of a group and on again: the blocks
// sent meanwhile never join a group, and the groups after it still rebuild.
TEST(RoundTripSwitching, RedundancyOffInTheMiddleOfAGroupAndOnAgain) {
    Stream stream(4, 2, 99);
    stream.sendBlock(false);
    stream.sendBlock(false);
    stream.config.streamSettings.redundancyM = 0;
    stream.sendBlock(false);
    stream.config.streamSettings.redundancyM = 2;
    for (int i = 0; i < 8; ++i) stream.sendBlock(false);

    const auto& queued = stream.sink.queued;
    ASSERT_EQ(queued.size(), 3u + 2 * 6);
    testreceiver::TestReceiver receiver;
    std::map<uint32_t, Bytes> sentData;
    for (size_t i = 0; i < queued.size(); ++i) {
        const Bytes& d = queued[i].bytes;
        if (!testreceiver::isRedundancy(d.data(), d.size())) sentData[testreceiver::parseDataHeader(d.data(), d.size())->samplePosition] = d;
        // Lose the second data datagram of each of the two groups.
        if (i == 4 || i == 10) continue;
        receiver.receive(d);
    }
    EXPECT_EQ(receiver.recover(), 2);
    EXPECT_EQ(receiver.dataDatagrams(), sentData);
}

}  // namespace
