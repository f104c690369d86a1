// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/AllocationCounter.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"
#include "transport/TRPSender.h"

namespace {

using transporttest::Bytes;
using transporttest::hexBytes;
using transporttest::RecordingSink;

// Drives a TRPSender block by block and checks the datagrams it hands to a sink: exact header
// bytes, the size limit, the queue order, and the peak maximum it raises in the config. A Block
// holds the arguments of one sendBlock call; make and withStamp fill it, send passes it on, and
// the sink keeps what was queued, in order. The sender carries its sample position and its open
// redundancy group from block to block, so expected values depend on the order of sends within a
// test. This fixed start replaces the random one where header bytes must be known.
constexpr uint64_t kPosition = 0x01020304;

// The defaults give a header without optional fields: no stamp, and a peak of 1.0, for which
// format 3 writes a single 0 bit instead of a code.
struct Block {
    int32_t format = 3;
    uint32_t payloadLength = 0;
    int32_t sampleCount = 2040;
    bool reset = false;
    bool difference = false;
    bool encoder = false;
    bool source = false;
    bool stamp = false;
    float stampPosition = 0.0f;
    int32_t stampCode = 0;
    float peak = 1.0f;
};

// sendBlock takes five bools in a row, and swapping two of them would still compile, so the tests
// name them in Block and this call alone fixes their order. The null payload goes with a
// payloadLength of 0; a test that sets a length must pass a buffer at least that long.
uint32_t send(TRPSender& sender, const Block& b, const uint8_t* payload = nullptr) {
    return sender.sendBlock(payload, b.format, b.payloadLength, b.sampleCount, b.reset, b.difference, b.encoder,
                            b.source, b.stamp, b.stampPosition, b.stampCode, b.peak);
}

Block make(int32_t format, bool source, float peak = 1.0f) {
    Block b;
    b.format = format;
    b.source = source;
    b.peak = peak;
    return b;
}

// Works on its own copy, so the caller's block stays as it was.
Block withStamp(Block b, int32_t code, float position) {
    b.stamp = true;
    b.stampCode = code;
    b.stampPosition = position;
    return b;
}

// bytes is hex text for the whole datagram, as these blocks have no payload; its decoded size is
// therefore also the expected return value of sendBlock.
struct HeaderCase {
    const char* name;
    Block block;
    const char* bytes;
};

// Sample position 0x01020304 and sample count 2040 throughout.
TEST(DataHeader, BytesOnTheWire) {
    Block resetAndSource = make(0, true);
    resetAndSource.reset = true;
    Block stampInFormat0 = withStamp(make(0, false), 43200, 1000.5f);
    // The largest float below the limit. With the case of exactly 0.9995 it pins the threshold
    // from both sides: at the limit the code is left out, one step below it is 2046.49 cut to
    // 2046, plus 1 = 2047, the most that 11 bits hold.
    const float belowLimit = std::nextafter(std::bit_cast<float>(0x3F7FDF3Bu), 0.0f);
    // After the first two bytes the fields are packed bit by bit, and zero bits fill the last
    // byte. Format 3 with peak 0.25: sqrt(0.25) x 2047 = 1023.5 gives the code 1023 + 1 = 1024,
    // which behind a flag bit of 1 makes the hex digits C00. The position follows as 01020304, the
    // count as 07F8, and a 0 fills up: C0 00 10 20 30 40 7F 80.
    const HeaderCase cases[] = {
        {"format 0, no flags", make(0, false), "00 00 02 04 06 08 0F F0"},
        {"format 0, reset and source", resetAndSource, "00 42 02 04 06 08 0F F0"},
        {"format 0 writes no stamp", stampInFormat0, "00 00 02 04 06 08 0F F0"},
        {"format 1, source, no stamp", make(1, true), "01 02 01 02 03 04 07 F8"},
        {"format 2 with stamp", withStamp(make(2, true), 43200, 1000.5f), "02 03 54 60 01 F4 38 08 10 18 20 3F C0"},
        {"format 3, peak 1.0", make(3, true, 1.0f), "03 02 00 81 01 82 03 FC 00"},
        {"format 3, peak 0.25", make(3, true, 0.25f), "03 02 C0 00 10 20 30 40 7F 80"},
        {"format 3, stamp and peak", withStamp(make(3, true, 0.25f), 43200, 1000.5f),
         "03 03 54 60 01 F4 3E 00 00 81 01 82 03 FC 00"},
        {"peak of exactly 0.9995", make(3, true, std::bit_cast<float>(0x3F7FDF3Bu)), "03 02 00 81 01 82 03 FC 00"},
        {"peak not a number", make(3, true, std::numeric_limits<float>::quiet_NaN()), "03 02 00 81 01 82 03 FC 00"},
        // flag 1, code 2047 = 111 1111 1111
        {"peak just below 0.9995", make(3, true, belowLimit), "03 02 FF F0 10 20 30 40 7F 80"},
        // stamp code 86399 = 1 0101 0001 0111 1111; 2^17 + 86399 loses its top bit
        {"stamp code 86399", withStamp(make(1, false), 86399, 0.0f), "01 01 A8 BF 80 00 00 08 10 18 20 3F C0"},
        {"stamp code above 17 bits", withStamp(make(1, false), (1 << 17) + 86399, 0.0f),
         "01 01 A8 BF 80 00 00 08 10 18 20 3F C0"},
        {"sample count 65536 + 2040", [] { Block b = make(1, true); b.sampleCount = 65536 + 2040; return b; }(),
         "01 02 01 02 03 04 07 F8"},
    };
    // Each case needs a new sender: a shared one would have moved past kPosition by the sample
    // counts of the earlier blocks.
    for (const auto& c : cases) {
        TessarelInstanceConfig config;
        RecordingSink sink;
        TRPSender sender(&config, sink, kPosition);
        const uint32_t length = send(sender, c.block);
        ASSERT_EQ(sink.queued.size(), 1u) << c.name;
        EXPECT_EQ(sink.queued[0].bytes, hexBytes(c.bytes)) << c.name;
        EXPECT_EQ(length, hexBytes(c.bytes).size()) << c.name;
        EXPECT_EQ(sink.queued[0].priority, TRP::PriorityData) << c.name;
    }
}

TEST(DataHeader, EveryFieldReadsBackThroughTheReceiver) {
    TessarelInstanceConfig config;
    RecordingSink sink;
    TRPSender sender(&config, sink, kPosition);
    Block b = withStamp(make(3, true, 0.5f), 86399, 191999.9f);
    b.reset = b.difference = b.encoder = true;
    const Bytes payload{0xDE, 0xAD, 0xBE, 0xEF};
    b.payloadLength = uint32_t(payload.size());
    send(sender, b, payload.data());
    ASSERT_EQ(sink.queued.size(), 1u);
    const Bytes& d = sink.queued[0].bytes;
    auto h = testreceiver::parseDataHeader(d.data(), d.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->format, 3);
    EXPECT_TRUE(h->reset && h->difference && h->encoderFlag && h->source && h->stampPresent && h->peakPresent);
    EXPECT_EQ(h->trailerSize, 0);
    EXPECT_EQ(h->stampCode, 86399u);
    // 191999.9f is 191999.90625; x (16 - 2^-16) = 3071995.57, 3071995.5 as a
    // float, 3071995 whole, less 2 x 2^20 for the 20-bit field.
    EXPECT_EQ(h->stampPosition, 974843u);
    // sqrt(0.5) x 2047 = 1447.45: 1447 + 1.
    EXPECT_EQ(h->peakCode, 1448u);
    EXPECT_EQ(h->samplePosition, kPosition);
    EXPECT_EQ(h->sampleCount, 2040);
    // The payload must start on the first whole byte after the header bits and run to the end of
    // the datagram, with nothing appended.
    EXPECT_EQ(Bytes(d.begin() + long(h->headerBytes), d.end()), payload);
}

TEST(PacketBuilder, PositionAdvancesByTheFullCountAndWraps) {
    TessarelInstanceConfig config;
    RecordingSink sink;
    // The start lies 1001 below 2^32, so the first block of 2040 samples crosses the wrap: 2040 -
    // 1001 = 1039. Each header carries the position before its own block is added.
    TRPSender sender(&config, sink, 4294967295u - 1000);
    Block b = make(1, true);
    send(sender, b);
    send(sender, b);
    // The header has room for the low 16 bits of the count only, here 2040, but the position must
    // move by all 67576 samples: 3079 + 67576 = 70655 in the fourth header.
    b.sampleCount = 65536 + 2040;
    send(sender, b);
    send(sender, b);
    std::vector<uint32_t> positions;
    for (const auto& q : sink.queued) positions.push_back(testreceiver::parseDataHeader(q.bytes.data(), q.bytes.size())->samplePosition);
    EXPECT_EQ(positions, (std::vector<uint32_t>{4294966295u, 1039u, 3079u, 3079u + 67576u}));
    EXPECT_EQ(sender.samplePosition(), 3079u + 2 * 67576u);
}

TEST(PacketBuilder, FormatByteIsTheBlocksOwnFormat) {
    TessarelInstanceConfig config;
    // Config and block disagree on purpose, so a 3 in the first byte can only come from the block.
    config.streamSettings.streamFormat = 1;
    RecordingSink sink;
    TRPSender sender(&config, sink, kPosition);
    send(sender, make(3, false));
    EXPECT_EQ(sink.queued.at(0).bytes.at(0), 3);
}

TEST(PacketBuilder, RaisesTheBlockPeakMaximum) {
    TessarelInstanceConfig config;
    RecordingSink sink;
    TRPSender sender(&config, sink, kPosition);
    // NaN leaves the maximum alone, 1.5 is kept without a cut at 1.0, and the later 0.75 does not
    // lower it.
    const float peaks[] = {0.5f, 0.25f, std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.75f};
    const float expected[] = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f};
    for (int i = 0; i < 5; ++i) {
        send(sender, make(i % 4, false, peaks[i]));  // every format raises it
        EXPECT_EQ(config.peakHold.load(), expected[i]) << i;
    }
}

// The start is one of 32768 evenly spaced points of the 32-bit range, drawn
// anew for every sender: point r of the 32767 steps is r * 2^32 / 32767
// rounded down (0, 131076, 262152, ..., 4294967296), worked out here in
// whole numbers.
TEST(PacketBuilder, StartPositionIsDrawnFrom32768PointsOfThePositionRange) {
    TessarelInstanceConfig config;
    RecordingSink sink;
    std::set<uint64_t> starts;
    for (int i = 0; i < 16; ++i) {
        TRPSender sender(&config, sink);
        const uint64_t start = sender.samplePosition();
        ASSERT_LE(start, uint64_t(1) << 32);
        // Adding 2^31 before the shift rounds to the nearest point. Start 131076 x 32767 is
        // 4294967292, just short of 2^32, so a plain shift would give r = 0 instead of 1.
        const uint64_t r = (start * 32767 + (uint64_t(1) << 31)) >> 32;  // the nearest point
        EXPECT_EQ(start, r * 4294967296u / 32767) << start;
        starts.insert(start);
    }
    // Random draws may repeat, so 16 different starts are not demanded; a start shared by all
    // senders would leave just one in the set.
    EXPECT_GT(starts.size(), 8u);
}

TEST(PacketBuilder, DatagramOf4096BytesOrMoreIsNotQueued) {
    TessarelInstanceConfig config;
    // With k = 2 the blocks of 4095 and 4096 bytes form the first group, those of 10009 and 9
    // bytes the second, so each group has one oversize member.
    config.streamSettings.redundancyK = 2;
    config.streamSettings.redundancyM = 1;
    testsupport::LogCapture capture(config);
    RecordingSink sink;
    TRPSender sender(&config, sink, kPosition);
    const Bytes payload(10000, 0xA5);

    Block b = make(3, false);  // 9 header bytes
    b.payloadLength = 4095 - 9;
    EXPECT_EQ(send(sender, b, payload.data()), 4095u);
    ASSERT_EQ(sink.queued.size(), 1u);
    EXPECT_EQ(sink.queued[0].bytes.size(), 4095u);

    b.payloadLength = 4096 - 9;
    // The return value is the full datagram length whether or not it was queued, so a caller
    // cannot learn from it that the block was left out.
    EXPECT_EQ(send(sender, b, payload.data()), 4096u);
    b.payloadLength = 10000;
    EXPECT_EQ(send(sender, b, payload.data()), 10009u);
    // make starts from a new Block, so payloadLength is 0 again and only the 9 header bytes go
    // out, although a buffer is passed.
    EXPECT_EQ(send(sender, make(3, false), payload.data()), 9u);
    EXPECT_EQ(sender.samplePosition(), kPosition + 4 * 2040) << "the position advances for every block";

    // Neither oversize block was queued, and neither group sent redundancy
    // that a receiver could use to rebuild a block with a hole in it.
    ASSERT_EQ(sink.queued.size(), 2u);
    for (const auto& q : sink.queued) EXPECT_EQ(q.priority, TRP::PriorityData);
    const auto lines = capture.flush();
    // Each line at most once a second: the second block and the second group
    // are only counted.
    EXPECT_EQ(transporttest::countText(lines, "Packet too large! 4096 bytes"), 1u);
    EXPECT_EQ(transporttest::countStarting(lines, "Packet too large!"), 1u);
    EXPECT_EQ(transporttest::countText(lines, "Redundancy packet too large: 4107 bytes"), 1u);
}

TEST(PacketBuilder, QueueOrderIsDataThenTheGroupsRedundancy) {
    TessarelInstanceConfig config;
    config.streamSettings.redundancyK = 4;
    config.streamSettings.redundancyM = 2;
    RecordingSink sink;
    TRPSender sender(&config, sink, kPosition);
    const Bytes payload(100, 7);
    Block b = make(3, true);
    b.payloadLength = 100;
    // Nine blocks fill two groups of four and open a third, whose redundancy is not due before its
    // fourth block. The redundancy index starts again at 0 in each group.
    for (int i = 0; i < 9; ++i) send(sender, b, payload.data());

    std::string order;
    for (const auto& q : sink.queued) {
        const bool redundancy = testreceiver::isRedundancy(q.bytes.data(), q.bytes.size());
        EXPECT_EQ(q.priority, redundancy ? TRP::PriorityRedundancy : TRP::PriorityData);
        if (redundancy) {
            order += "R" + std::to_string(testreceiver::parseRedundancyHeader(q.bytes.data(), q.bytes.size())->index) + " ";
        } else {
            order += "D ";
        }
    }
    EXPECT_EQ(order, "D D D D R0 R1 D D D D R0 R1 D ");
}

// After construction nothing is allocated per block, in the builder, the group
// or the erasure code, whichever product path the group's m takes.
TEST(PacketBuilder, SendsBlocksWithoutAllocating) {
    for (auto [k, m] : {std::pair{4, 2}, {8, 7}, {3, 12}, {64, 4}}) {
        TessarelInstanceConfig config;
        config.streamSettings.redundancyK = k;
        config.streamSettings.redundancyM = m;
        transporttest::FixedSink sink;
        TRPSender sender(&config, sink, kPosition);
        const Bytes payload(1500, 0x3C);
        Block b = make(3, true, 0.5f);
        // Opened once the sender, payload and block exist, so that only the work per block is
        // counted. Anything the sink allocated while sending would count as well.
        testsupport::AllocationScope scope;
        for (int i = 0; i < 3 * k; ++i) {
            // 13 * i is reduced modulo 800 before 700 is added, so the length stays below 1500 and
            // inside the payload: i = 62 gives 806 % 800 = 6, hence 706.
            b.payloadLength = uint32_t(700 + 13 * i % 800);
            send(sender, b, payload.data());
        }
        EXPECT_EQ(scope.count(), 0u) << "k " << k << " m " << m;
        // 3 * k blocks close exactly three groups of m redundancy datagrams each. This shows that
        // the erasure code really ran while allocations were counted.
        EXPECT_EQ(sink.redundancy, uint64_t(3 * m)) << "k " << k << " m " << m;
    }
}

}  // namespace
