// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/MeterRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/LastError.h"
#include "params/PDisplayMeters.h"

namespace {

using Words = std::vector<uint16_t>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One entry (id, view, width, height, forced) for a client, and its output.
struct Entry {
    int32_t ints[5];
    web::UpdateEntry entry;
    Words buffer = Words(64, 0xEEEE);
    web::RecordOutput out{buffer.data(), 0};

    Entry(int32_t id, int client, bool forced, int32_t width = 40, int32_t height = 300)
        : ints{id, 2, width, height, forced ? 1 : 0} {
        entry.v = ints;
        entry.count = 5;
        entry.forced = forced;
        entry.clientIndex = client;
    }
    Words words() const { return Words(buffer.begin(), buffer.begin() + long(out.position)); }
};

// Groups in memory order: median, main, extra, overlay, gate.
Words one(PDisplayOne& meter, const float (&values)[5], bool forced = true, int client = 4) {
    meter.setLevels(client, values);
    Entry e(meter.id, client, forced);
    web::writeDisplayOneRecord(meter, e.entry, e.out);
    return e.words();
}

Words two(PDisplayTwo& meter, const float (&values)[5][2], bool forced = true, int client = 4) {
    meter.setLevels(client, values);
    Entry e(meter.id, client, forced);
    web::writeDisplayTwoRecord(meter, e.entry, e.out);
    return e.words();
}

TEST(MeterRecords, ValueAndSpanWords) {
    const struct {
        float f;
        uint16_t word;
    } values[] = {{0.0f, 0},         {0.5f, 8192},       {1.0f, 16384},        {1.7f, 16384}, {-0.25f, 0xFFFF},
                  {-1.0f, 0xFFFF},   {-0.0f, 0},         {kNaN, 0},            {1e30f, 16384},
                  {INFINITY, 16384}, {-INFINITY, 0xFFFF}, {0.66666669f, 10923}, {0.1003f, 1643}};
    for (const auto& v : values) EXPECT_EQ(web::meterValueWord(v.f), v.word) << v.f;

    const struct {
        float range;
        uint16_t dbs, align;
    } spans[] = {{0.0f, 0, 0}, {60.0f, 60, 1}, {-60.0f, 60, 0}, {59.5f, 60, 1}, {kNaN, 0, 0}, {1e20f, 0xFFFF, 1}};
    for (const auto& s : spans) {
        EXPECT_EQ(web::meterSpanWord(s.range), s.dbs) << s.range;
        EXPECT_EQ(web::meterAlignWord(s.range), s.align) << s.range;
    }
}

TEST(MeterRecords, DisplayOneRecord) {
    PDisplayOne meter(nullptr, 10600, 60.0f, -1);
    // median 0.1 (-20 dB of 60), main 2e-12 (raised to 0), extra -3 (colour 3), overlay 1, gate 0.5
    EXPECT_EQ(one(meter, {0.1f, 2e-12f, -3.0f, 1.0f, 0.5f}),
              (Words{5, 12, 10600, 2, 40, 300, 1, 60, 1, 0, 0xFFFF, 16384, 10923, 3, 0}));
    // A median far below the span is no value; an extra of 0.5 gives no colour scheme.
    Words w = one(meter, {2e-12f, 1.0f, 0.5f, 1.0f, 0.0f});
    EXPECT_EQ(w[12], 0xFFFF);
    EXPECT_EQ(w[13], 0xFFFF);

    meter.range.store(-60.0f);  // converts like 60, aligned left
    w = one(meter, {0.1f, 1.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(w[7], 60);
    EXPECT_EQ(w[8], 0);
    EXPECT_EQ(w[12], 10923);

    meter.range.store(0.0f);  // sent as they are
    meter.color.store(7);
    w = one(meter, {3.0f, 0.5f, -2.0f, -1.0f, 0.25f});
    EXPECT_EQ(Words(w.begin() + 7, w.end()), (Words{0, 0, 8192, 0xFFFF, 0xFFFF, 16384, 7, 0}));

    meter.range.store(1e-30f);  // a tiny span makes huge fractions
    w = one(meter, {2.0f, 2.0f, 2.0f, 2.0f, 2.0f});
    EXPECT_EQ(w[9], 16384);
}

TEST(MeterRecords, DisplayTwoConversionsAndPairChoice) {
    const float s = 1.0f / (60.0f * std::log(10.0f));
    PDisplayTwo meter(nullptr, 10601, 60.0f, s, 5);
    // main bar 1 without value, bar 2 at -6 dB; overlay 0.5 shows the dB of the remaining half.
    Words w = two(meter, {{0.1f, 1.0f}, {-1.0f, 0.5f}, {1.0f, 1.0f}, {0.5f, 0.5f}, {-1.0f, -1.0f}});
    EXPECT_EQ(w.size(), 21u);
    EXPECT_EQ(Words(w.begin(), w.begin() + 10), (Words{6, 18, 10601, 2, 40, 300, 1, 1, 60, 1}));
    EXPECT_EQ(w[10], 0xFFFF);
    EXPECT_EQ(w[11], web::meterValueWord(1.0f + 20.0f * s * std::log(0.5f)));
    EXPECT_EQ(w[14], 1644);
    EXPECT_EQ(w[15], 1644);
    EXPECT_EQ(w[16], 10923);
    EXPECT_EQ(w[18], 0);

    meter.overlayTwoLinear.store(1);
    w = two(meter, {{0.1f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {0.5f, 0.5f}, {-1.0f, -1.0f}});
    EXPECT_EQ(w[14], 1644);
    EXPECT_EQ(w[15], 8192) << "bar 2's overlay passes through";

    // Linear: the gate pair only when its sum is larger.
    meter.range.store(0.0f);
    w = two(meter, {{0, 0}, {0, 0}, {0, 0}, {0.125f, 0.375f}, {0.25f, 0.25f}});
    EXPECT_EQ(Words(w.begin() + 14, w.begin() + 19), (Words{2048, 6144, 0, 0, 0}));
    w = two(meter, {{0, 0}, {0, 0}, {0, 0}, {0.125f, 0.375f}, {0.5f, 0.25f}});
    EXPECT_EQ(Words(w.begin() + 14, w.begin() + 19), (Words{8192, 4096, 0, 0, 1}));
    w = two(meter, {{0, 0}, {0, 0}, {0, 0}, {0.125f, 0.375f}, {0.5f, 0.0f}});
    EXPECT_EQ(w[18], 0) << "equal sums keep the overlay pair";
}

TEST(MeterRecords, HoldCountsAreSharedByAllClients) {
    PDisplayTwo meter(nullptr, 10602, 0.0f, 0.0f, 5);
    meter.heldColor.store(16);
    const float quiet[5][2] = {};
    auto flags = [&](int client) {
        const Words w = two(meter, quiet, true, client);
        return std::pair<int, int>(w[19], w[20]);
    };
    meter.holdCount[0].store(2.0f);
    meter.holdCount[1].store(1.5f);
    EXPECT_EQ(flags(3), std::make_pair(1, 1));
    EXPECT_EQ(flags(4), std::make_pair(1, 1)) << "a second view takes the second step";
    EXPECT_EQ(flags(3), std::make_pair(1, 0));
    EXPECT_EQ(flags(3), std::make_pair(0, 0));

    meter.color.store(16);  // after the hold: the colour, or the alternative one when set
    EXPECT_EQ(flags(3), std::make_pair(1, 1));
    meter.altColorOn.store(1);
    meter.altColor.store(2);
    EXPECT_EQ(flags(3), std::make_pair(0, 0));
    EXPECT_EQ(meter.getHeldValue(0), 2);
}

TEST(MeterRecords, ChangeBytesDecideTheRecords) {
    PDisplayOne meter(nullptr, 10603, 0.0f, 0);
    const float values[5] = {};
    EXPECT_FALSE(one(meter, values, false, 6).empty()) << "the setter raised the client's byte";
    Entry quiet(meter.id, 6, false);
    web::writeDisplayOneRecord(meter, quiet.entry, quiet.out);
    EXPECT_EQ(quiet.out.position, 0u);
    // A forced record still takes all three bytes.
    meter.stateChanged[6].store(1);
    meter.activeChanged[6].store(1);
    EXPECT_FALSE(one(meter, values, true, 6).empty());
    EXPECT_EQ(meter.valueChanged[6].load() | meter.stateChanged[6].load() | meter.activeChanged[6].load(), 0);
    // Another client's byte is its own.
    EXPECT_EQ(meter.valueChanged[7].load(), 0);

    Entry wide(meter.id, 6, true, 65636, -1);
    web::writeDisplayOneRecord(meter, wide.entry, wide.out);
    EXPECT_EQ(wide.buffer[4], 100);
    EXPECT_EQ(wide.buffer[5], 0xFFFF);
}

TEST(MeterRecords, DbScaleFollowsItsStateByteOnly) {
    PDisplayDbs scale(nullptr, 10604, 60.0f, 0.0f);
    auto write = [&](bool forced) {
        Entry e(scale.id, 8, forced);
        web::writeDisplayDbsRecord(scale, e.entry, e.out);
        return e.words();
    };
    scale.raiseChangeFlags();
    scale.activeChanged[8].store(1);
    EXPECT_TRUE(write(false).empty());
    EXPECT_EQ(scale.valueChanged[8].load(), 1) << "left for others";
    scale.stateChanged[8].store(1);
    scale.setActive(false);
    EXPECT_EQ(write(false), (Words{26, 3, 10604, 2, 1, 0}));
    scale.stateChanged[8].store(1);
    scale.enabled.store(0);
    EXPECT_EQ(write(true), (Words{26, 3, 10604, 2, 0, 0}));
    EXPECT_EQ(scale.stateChanged[8].load(), 0);
    EXPECT_EQ(write(true).size(), 6u);
}

TEST(MeterRecords, BadValuesAreReportedAndSentAsZero) {
    PDisplayTwo meter(nullptr, 10500, 0.0f, 0.0f, 0);
    LastError::clear();
    Words w = two(meter, {{0, 0}, {0.5f, 0.5f}, {0.25f, kNaN}, {0, 0}, {0, 0}});
    EXPECT_EQ(w[12], 0);
    EXPECT_EQ(w[13], 0);
    EXPECT_EQ(w[10], 8192);
    EXPECT_NE(meters::faultCodes(2).find("2g10500 "), std::string::npos);
    LastError::Snapshot error = LastError::read();
    EXPECT_EQ(error.code, LastError::InvalidNumber);
    EXPECT_EQ(std::strncmp(error.text, meters::kBadValueMessage, 72), 0);
    EXPECT_EQ(std::strlen(meters::kBadValueMessage), 72u);
    EXPECT_EQ(std::string(error.text + 72), meters::faultCodes(2));

    // Bar 2 of a pair may sit far below; 4e11 itself is bad.
    w = two(meter, {{0, 0}, {-3.95e11f, -3.95e11f}, {4e11f, 0}, {0, 0}, {0, 0}});
    EXPECT_EQ(w[10], 0xFFFF);
    EXPECT_EQ(w[12], 0);

    PDisplayOne single(nullptr, 10501, 60.0f, 0);
    for (int i = 0; i < 40; ++i) one(single, {kNaN, kNaN, INFINITY, -5e11f, kNaN});
    EXPECT_EQ(meters::faultCodes(1).size(), meters::kFaultTextLimit);
    EXPECT_EQ(meters::faultCodes(1).rfind("1a10501 ", 0), 0u) << "main is checked first";
    error = LastError::read();
    EXPECT_EQ(std::strlen(error.text), meters::kMessageLimit);
    // Bad main and extra become 0 (far below the span: 0), bad overlay and median no value.
    w = one(single, {kNaN, kNaN, kNaN, kNaN, kNaN});
    EXPECT_EQ(Words(w.begin() + 9, w.begin() + 13), (Words{0, 0, 0xFFFF, 0xFFFF}));
}

}  // namespace
