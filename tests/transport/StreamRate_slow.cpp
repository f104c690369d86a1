// SPDX-License-Identifier: GPL-3.0-or-later
// The stream at its real rate for 30 s: 320 kbit/s with k = 64, m = 4 under a
// 55000 B/s limit, one block every 10.625 ms, to 100 destinations on
// 127.0.0.1. Every destination must receive every data and redundancy
// datagram, and the limiter must drop none. And with the sender's own pause
// between adds, a hundred destinations all receive within 3 s of start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/transport/support/SenderTestSupport.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"
#include "transport/TRPSender.h"

namespace {

using namespace std::chrono_literals;
using transporttest::Bytes;

// Feeds numbered blocks through a real sender to loopback receivers and checks what arrives. The
// first test waits until all destinations are added, paces the blocks, then compares counts and
// digests across receivers and decodes the datagrams of destination 0 back into payloads. The
// second starts feeding while destinations are still being added and stops once each has received
// something. Both rely on payloadOf giving the same bytes for the same block number, so sent
// payloads need not be stored.
constexpr int kDestinations = 100;
constexpr auto kBlockTime = std::chrono::nanoseconds(10'625'000);
constexpr int kBlocks = 2824;  // 30 s
constexpr uint32_t kStart = 123456;

Bytes payloadOf(int block) {
    // Lengths run from 420 to 430 and average 425 bytes, which at one block per 10.625 ms is 320
    // kbit/s. Length and content both depend on the block number, so a payload that is swapped or
    // cut short shows up in the comparison.
    Bytes payload(size_t(420 + block % 11));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(block * 31 + i * 5);
    return payload;
}

TEST(StreamRate, HundredDestinationsReceiveEveryDatagramForThirtySeconds) {
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 320;
    config.streamSettings.redundancyK = 64;
    config.streamSettings.redundancyM = 4;
    // The payload alone takes 40000 B/s (425 bytes / 10.625 ms), which leaves 15000 B/s for
    // headers and redundancy.
    config.streamSettings.rateLimit = 55000;
    testsupport::LogCapture capture(config);
    // Declared before the sender, so the receiving side outlives it.
    testsupport::LoopbackReceiver receivers(AF_INET, kDestinations, 1);
    Networking::SenderOptions options;
    options.addPause = 2ms;
    {
        TRPSender sender(&config, options, kStart);
        for (int i = 0; i < kDestinations; ++i)
            sender.queueDestinationCommand(transporttest::addCommand("127.0.0.1", receivers.portText(i)));
        // No block may go out before the last destination is in, or late ones would miss datagrams
        // and fail the exact count.
        ASSERT_TRUE(transporttest::eventually([&] { return sender.destinationIds().size() == kDestinations; }, 20s));

        auto next = std::chrono::steady_clock::now();
        for (int block = 0; block < kBlocks; ++block) {
            std::this_thread::sleep_until(next);
            const Bytes payload = payloadOf(block);
            // The position advances by 2040 per block. The flag that depends on block is set at 0,
            // 470, 940 and so on, about every 5 s.
            sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, block % 470 == 0, true, false, true,
                             false, 0.0f, 0, 0.5f);
            // Held up, the feed goes on from now: a burst to catch up would
            // exceed the limit, and the limiter would rightly thin it.
            next = std::max(next + kBlockTime, std::chrono::steady_clock::now());
        }
        // Only full groups yield redundancy: 2824 / 64 is 44, so 2824 + 4 * 44 = 3000 datagrams.
        // The last 8 blocks leave a group open and add none.
        const size_t expected = kBlocks + 4 * (kBlocks / 64);
        ASSERT_TRUE(receivers.waitForEvery(expected, 10s));
        std::this_thread::sleep_for(50ms);  // nothing more may come
    }

    const size_t expected = kBlocks + 4 * (kBlocks / 64);
    for (int i = 0; i < kDestinations; ++i) {
        EXPECT_EQ(receivers.count(i), expected) << "destination " << i;
        // Equal digests let the decoding of destination 0 below stand for all the others.
        EXPECT_EQ(receivers.digest(i), receivers.digest(0)) << "destination " << i << " got other bytes";
    }

    testreceiver::TestReceiver stream;
    size_t redundancy = 0;
    for (const auto& d : receivers.datagrams(0)) {
        redundancy += stream.receive(d.bytes) == testreceiver::TestReceiver::Kind::Redundancy ? 1 : 0;
    }
    EXPECT_EQ(stream.rejectedCount(), 0);
    EXPECT_EQ(redundancy, size_t(4 * (kBlocks / 64)));
    ASSERT_EQ(stream.dataDatagrams().size(), size_t(kBlocks));
    for (const auto& [position, datagram] : stream.dataDatagrams()) {
        // Turns the stream position back into the block number: 127536 - 123456 = 4080, and 4080 /
        // 2040 gives block 2.
        const int block = int((position - kStart) / 2040);
        const auto h = testreceiver::parseDataHeader(datagram.data(), datagram.size());
        ASSERT_TRUE(h);
        EXPECT_EQ(Bytes(datagram.begin() + long(h->headerBytes), datagram.end()), payloadOf(block)) << block;
    }
    EXPECT_EQ(stream.recover(), 0) << "nothing was lost, so nothing is rebuilt";
    EXPECT_EQ(stream.unrecoverableGroups(), 0);

    const auto lines = capture.flush();
    // Arrival counts alone would not show a clock complaint, so the log is searched as well.
    for (const auto& line : lines) {
        EXPECT_FALSE(line.text.starts_with("Bit rate exceeded")) << line.text;
        EXPECT_FALSE(line.text.starts_with("Could not put packet")) << line.text;
        EXPECT_FALSE(line.text.starts_with("Unexpected clock value")) << line.text;
    }
}

TEST(StreamRate, HundredDestinationsAllReceiveWithinThreeSecondsOfStart) {
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 320;
    config.streamSettings.rateLimit = 55000;
    testsupport::LoopbackReceiver receivers(AF_INET, kDestinations, 1);
    const Networking::SenderOptions options;  // the pause between adds as the program has it
    TRPSender sender(&config, options, kStart);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDestinations; ++i)
        sender.queueDestinationCommand(transporttest::addCommand("127.0.0.1", receivers.portText(i)));
    bool all = false;
    // The feed has to go on during the adds, because a destination added late can only receive
    // blocks sent after it. Three seconds give room for about 282 blocks.
    for (int block = 0; !all && std::chrono::steady_clock::now() - start < 3s; ++block) {
        // Due times count from start, so after a delay the overdue blocks follow at once; this
        // test needs one datagram per destination, not an even rate.
        std::this_thread::sleep_until(start + block * kBlockTime);
        const Bytes payload = payloadOf(block);
        sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, block == 0, true, false, true, false, 0.0f, 0,
                         0.5f);
        // A zero timeout only polls, so the check does not hold up the next block.
        all = receivers.waitForEvery(1, 0ms);
    }
    EXPECT_TRUE(all) << sender.destinationIds().size() << " of " << kDestinations << " destinations after 3 s";
}

}  // namespace
