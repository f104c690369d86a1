// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/RdsEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/MpxGenerator.h"

namespace {

using testsupport::LogCapture;

// Feeds multiplex frames to the RDS encoder and takes apart the field it writes for each block. A
// field has a three-byte header, with bit count, half-cycle flag, carry flag and a 16-bit clock
// phase, followed by the packed bits. Some tests use scriptDecisions() to make a new encoder take
// chosen half-bit decisions; others use generated signals, compared at the end with the
// generator's own bit pattern. The encoder keeps its clock, power, pair phase and held decision
// between calls, so blocks must be encoded in order.
const float kIncrement = 1187.5f / 192000.0f;

struct Field {
    // Only the low six bits of the count are in the header, so this equals the real number of bits
    // only below 64.
    int bits = 0;  // N
    bool halfCycle = false;
    bool carry = false;
    uint32_t clock = 0;  // U
    std::vector<int> data;
    int32_t length = 0;
};

Field parse(const uint8_t* out, int32_t length) {
    Field f;
    f.length = length;
    f.bits = out[0] & 0x3F;
    f.halfCycle = (out[0] & 0x40) != 0;
    f.carry = (out[0] & 0x80) != 0;
    f.clock = uint32_t(out[1]) << 8 | out[2];
    // Bits are packed from the top of each byte: bit 0 is the high bit of out[3], bit 8 the high
    // bit of out[4].
    for (int i = 0; i < f.bits; ++i) f.data.push_back((out[3 + i / 8] >> (7 - i % 8)) & 1);
    return f;
}

Field encode(RdsEncoder& encoder, const std::vector<MpxFrame>& frames, float increment = kIncrement) {
    uint8_t out[300];
    // A nonzero fill makes any byte the encoder fails to write show up as wrong data.
    std::fill(std::begin(out), std::end(out), 0xA5);
    encoder.setPhaseIncrement(increment);
    const int32_t length = encoder.encodeRds(frames.data(), uint32_t(frames.size()), out);
    // 13 bits give 3 + 1 + 1 = 5 bytes. The check holds for up to 63 bits, since the header has no
    // room for more.
    EXPECT_EQ(length, 3 + (out[0] & 0x3F) / 8 + ((out[0] & 0x3F) % 8 != 0)) << "the field is 3 + ceil(N / 8) bytes";
    return parse(out, length);
}

// Frames that make a new encoder take exactly the given half-period
// decisions, block by block, after which the band falls silent: its power
// drops below the threshold between the last scripted decision and the next
// zero crossing. The signal follows the encoder's own clock (at 0 when built,
// kIncrement per frame); a start-up burst lifts the power, and then a faint
// +-sine with the sign of each decision keeps the power falling.
std::vector<std::vector<MpxFrame>> scriptDecisions(const std::vector<std::vector<int>>& perBlock) {
    // Widened from the float, not recomputed, so that the script advances by the same rounded step
    // as the encoder.
    const double increment = kIncrement;
    std::vector<int> all;
    std::vector<size_t> ends;
    for (const auto& block : perBlock) {
        all.insert(all.end(), block.begin(), block.end());
        ends.push_back(all.size());
    }
    const size_t m = all.size();
    // The frame at which decision j is taken: the first one of half-period j + 1.
    auto crossing = [&](size_t j) { return size_t(std::ceil(double(j + 1) / (2.0 * increment)) - 1.0); };
    // Cuts midway between two decisions, so a clock that rounds a crossing one frame early or late
    // still decides in the intended block. Decisions 0 and 1 fall at frames 80 and 161, which puts
    // cut(1) at 120. The first block must therefore contain a decision.
    auto cut = [&](size_t decisions) { return (crossing(decisions - 1) + crossing(decisions)) / 2; };
    const double silentFrom = double(cut(m));
    // The running power shrinks by a factor of 0.9999 a frame while the signal is faint, so
    // dividing by that decay over the whole script makes it meet the threshold where the silence
    // begins.
    const double startPower = RdsEncoder::kPowerThreshold / std::pow(0.9999, silentFrom);
    std::vector<MpxFrame> frames(cut(m));
    for (size_t n = 0; n < frames.size(); ++n) {
        // The clock steps before the frame is judged, so frame 0 already stands at one increment.
        const double phase = double(n + 1) * increment;
        const size_t half = size_t(std::floor(2.0 * phase));
        const double sign = half < m ? (all[half] ? 1.0 : -1.0) : 0.0;
        // A new sample enters the power with weight 1e-4, so this first one lifts it to startPower
        // at a stroke. It carries the sign of the first decision so as not to disturb it.
        frames[n].rds = n == 0 ? float(sign * std::sqrt(startPower / 1e-4))
                               : float(1e-4 * sign * std::sin(2.0 * std::numbers::pi * phase));
    }
    std::vector<std::vector<MpxFrame>> blocks;
    size_t begin = 0;
    for (size_t end : ends) {
        const size_t stop = cut(end);
        blocks.emplace_back(frames.begin() + long(begin), frames.begin() + long(stop));
        begin = stop;
    }
    return blocks;
}

struct Expected {
    int bits;
    std::vector<int> data;
    bool carry;
    int pairPhase;
};

// A bit is a pair of decisions. Pair phase 0 pairs from the first decision, pair phase 1 from the
// second, and the phase with more agreeing pairs is taken. For 1 0 0 1 1 0 0, phase 0 pairs 10 01
// 10 and none agree, while phase 1 pairs 00 11 00 and all do, giving 0 1 0. When the pair
// disagrees, as 0 1 does, the bit is its first decision.
TEST(RdsEncoder, PairsDecisionsIntoBits) {
    const struct {
        const char* what;
        std::vector<std::vector<int>> decisions;  // taken in each block
        std::vector<Expected> fields;             // one per block
    } cases[] = {
        {"one decision in pair phase 0 is carried and pairs with the next block's first",
         {{1}, {1}},
         {{0, {}, true, 0}, {1, {1}, false, 0}}},
        {"pairs starting at odd decisions drop the first",
         {{1, 0, 0, 1, 1, 0, 0}},
         {{3, {0, 1, 0}, false, 1}}},
        {"equal counts of agreeing pairs keep pair phase 1",
         {{1, 0, 0, 1, 1}, {1, 0, 1}},
         {{2, {0, 1}, false, 1}, {1, {0}, false, 1}}},
        {"two different decisions in pair phase 1 carry the second",
         {{1, 0, 0, 1, 1}, {1, 0}, {1}},
         {{2, {0, 1}, false, 1}, {0, {}, true, 1}, {0, {}, true, 1}}},
        {"13 bits fill byte 3 and five bits of byte 4",
         {{1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1}},
         {{13, {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1}, false, 0}}},
        {"a carried decision stays held through silent blocks in pair phase 0",
         {{0, 0, 1}},
         {{1, {0}, true, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TessarelInstanceConfig config;
        RdsEncoder encoder(&config);
        const auto blocks = scriptDecisions(c.decisions);
        ASSERT_EQ(blocks.size(), c.fields.size());
        for (size_t b = 0; b < blocks.size(); ++b) {
            SCOPED_TRACE(b);
            const Field f = encode(encoder, blocks[b]);
            EXPECT_EQ(f.bits, c.fields[b].bits);
            EXPECT_EQ(f.data, c.fields[b].data);
            EXPECT_EQ(f.carry, c.fields[b].carry);
            EXPECT_EQ(encoder.pairPhase(), c.fields[b].pairPhase);
        }
        // Silent from here on: no bits; a held decision survives pair phase 0 only.
        const bool held = c.fields.back().carry && encoder.pairPhase() == 0;
        // A held decision becomes the first of the next block. Pair phase 0 keeps waiting for its
        // partner, but pair phase 1 starts from the second decision and so lets it go.
        for (int silent = 0; silent < 3; ++silent) {
            const Field f = encode(encoder, std::vector<MpxFrame>(2040));
            EXPECT_EQ(f.bits, 0);
            EXPECT_EQ(f.carry, held) << silent;
        }
    }
}

TEST(RdsEncoder, ThirteenBitsMakeAFiveByteField) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    const auto blocks =
        scriptDecisions({{1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1}});
    uint8_t out[16];
    // Filled with ones, so the unused low bits of the last byte are zero only if the encoder
    // clears them.
    std::fill(std::begin(out), std::end(out), 0xFF);
    encoder.setPhaseIncrement(kIncrement);
    ASSERT_EQ(encoder.encodeRds(blocks[0].data(), uint32_t(blocks[0].size()), out), 5);
    // The mask leaves out bit 0x40, the half-cycle flag, which depends on where the clock happens
    // to stand.
    EXPECT_EQ(out[0] & 0xBF, 13) << "N = 13, no carry";
    // The first eight bits, 1 0 1 1 0 0 1 0, are 0xB2; the other five, 1 1 1 0 1, padded with
    // three zeros, are 0xE8.
    EXPECT_EQ(out[3], 0xB2);
    EXPECT_EQ(out[4], 0xE8) << "the three low bits are zero";
    EXPECT_EQ(out[5], 0xFF) << "nothing written after the field";
}

TEST(RdsEncoder, TheLongestFieldFillsAll259Bytes) {
    // 4096 decisions, the most a block keeps, in agreeing pairs give 2048 bits: the bytes 0, 1, ..., 255.
    std::vector<int> decisions;
    // Each bit is inserted twice to make an agreeing pair: 256 bytes of 8 bits give 2048 bits and
    // 4096 decisions, and the field takes 3 + 256 = 259 bytes.
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 7; bit >= 0; --bit) decisions.insert(decisions.end(), 2, (byte >> bit) & 1);
    // Two more than a block keeps: the last scripted crossing falls in the block however the clock rounds.
    decisions.insert(decisions.end(), {0, 0});
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    const auto blocks = scriptDecisions({decisions});
    std::vector<uint8_t> out(300, 0xA5);
    encoder.setPhaseIncrement(kIncrement);
    ASSERT_EQ(encoder.encodeRds(blocks[0].data(), uint32_t(blocks[0].size()), out.data()), 259);
    EXPECT_EQ(out[0] & 0xBF, 0) << "N = 2048 keeps its low six bits, 0; no carry";
    for (int byte = 0; byte < 256; ++byte) ASSERT_EQ(out[3 + byte], byte) << byte;
    EXPECT_EQ(out[259], 0xA5) << "nothing written after the field";
}

// The 16-bit clock phase and the half-cycle flag of a field, from the clock
// as it stands after the call.
void expectClockFields(const Field& f, const RdsEncoder& encoder, float increment) {
    const long double phase = encoder.clockPhase();
    // The field holds the phase one increment ahead. Adding 1 before the whole part is removed
    // keeps a clock slightly below zero from giving a negative fraction.
    const long double next = ((long double)increment + 1.0L) + phase;
    // Rounding to float can turn a fraction just below 1 into 1.0, which then becomes 65536 and is
    // masked to 0 in the field.
    const float v = std::clamp(float(next - truncl(next)), 0.0f, 1.0f);
    const uint32_t clock = uint32_t(v * 65536.0f);
    EXPECT_EQ(f.clock, clock & 0xFFFF);
    const float a = float((phase + 1.0L) - truncl(phase + 1.0L));
    const float u = float(clock) / 65536.0f;
    // The flag marks a step over the start or the middle of the cycle. From 0.998 the next phase
    // is 0.004, a wrap, and from 0.497 it is 0.503, a pass over one half; both set it.
    EXPECT_EQ(f.halfCycle, (double(u) <= 0.2 && double(a) >= 0.8) || (a < 0.5f && u >= 0.5f));
}

TEST(RdsEncoder, EmptyCallWritesTheHeaderFromTheUnchangedClock) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    // Leaves a held decision and a clock that has moved off 0, so that the empty call has
    // something it could disturb.
    const auto blocks = scriptDecisions({{1}});
    encode(encoder, blocks[0]);
    const float clock = encoder.clockPhase();
    uint8_t out[8] = {};
    encoder.setPhaseIncrement(kIncrement);
    // With a count of zero the frame pointer may be null; the three header bytes are written all
    // the same.
    ASSERT_EQ(encoder.encodeRds(nullptr, 0, out), 3);
    const Field f = parse(out, 3);
    EXPECT_EQ(f.bits, 0);
    EXPECT_TRUE(f.carry);
    EXPECT_EQ(encoder.clockPhase(), clock);
    expectClockFields(f, encoder, kIncrement);
    // High byte first.
    const uint32_t expected = uint32_t(float(((long double)kIncrement + 1.0L + clock) - 1.0L) * 65536.0f);
    EXPECT_EQ(out[1], expected >> 8);
    EXPECT_EQ(out[2], expected & 0xFF);
}

TEST(RdsEncoder, SlightlyNegativeClockReadsTheGuardEntry) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    // A clock stepping back from 0 stands just below 0, that is at 1.0 of the
    // shape table: sin 2 pi is a hair below zero, a zero crossing against the
    // initial shape value, so a decision is taken at once.
    std::vector<MpxFrame> frames(1);
    // The sample is large enough to lift the power over the threshold, without which the crossing
    // would give no decision.
    frames[0].rds = 1.0f;
    const Field f = encode(encoder, frames, -1e-9f);
    EXPECT_LT(encoder.clockPhase(), 0.0f);
    EXPECT_EQ(encoder.decisionCount(), 1);
    EXPECT_TRUE(f.carry);
    EXPECT_EQ(f.bits, 0);
    // The next phase is 1 - 2e-9, closer to 1 than a float can resolve.
    EXPECT_EQ(f.clock, 0u) << "a phase that rounds up to 1.0 is written as 0";
    // The flag is worked out from the phase before masking, 1.0 and not 0, so this does not count
    // as a wrap.
    EXPECT_FALSE(f.halfCycle);
    expectClockFields(f, encoder, -1e-9f);
}

// One block a second of the encoder's clock, so that the line, which repeats
// at most once a second, can come with every block.
TEST(RdsEncoder, BitsShiftedIsSilentForSixBlocksInPairPhaseOneThenEveryBlock) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    platform::FakeMonotonicClock clock(0);
    RdsEncoder encoder(&config, clock);
    const auto blocks = scriptDecisions({{1, 0, 0, 1, 1, 0, 0}});
    std::vector<Field> fields;
    fields.push_back(encode(encoder, blocks[0]));
    // These marker lines show between which blocks a warning was logged. Each follows its encode,
    // so the warning of block 7 stands before "block 7".
    config.logger().log(TessarelLogger::LevelInfo, "block 1");
    for (int block = 2; block <= 10; ++block) {
        clock.advance(1'000'000'000);
        fields.push_back(encode(encoder, std::vector<MpxFrame>(2040)));
        config.logger().log(TessarelLogger::LevelInfo, "block {}", block);
    }
    EXPECT_EQ(fields[0].bits, 3);
    for (size_t i = 1; i < fields.size(); ++i) EXPECT_EQ(fields[i].bits, 0) << "a silent band gives no bits";
    EXPECT_EQ(encoder.pairPhase(), 1);
    std::vector<std::string> texts;
    for (const auto& line : log.flush()) texts.push_back(line.text);
    const std::vector<std::string> expected = {
        "block 1", "block 2", "block 3", "block 4", "block 5", "block 6",
        "RDS encoder: bits shifted", "block 7", "RDS encoder: bits shifted", "block 8",
        "RDS encoder: bits shifted", "block 9", "RDS encoder: bits shifted", "block 10",
    };
    EXPECT_EQ(texts, expected);
}

// At the block rate the line comes once a second with the count held back.
TEST(RdsEncoder, BitsShiftedAtTheBlockRateIsToldOnceASecond) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    platform::FakeMonotonicClock clock(0);
    RdsEncoder encoder(&config, clock);
    encode(encoder, scriptDecisions({{1, 0, 0, 1, 1, 0, 0}})[0]);
    // The 1 s limit spans 94.1 blocks, so the 95th block after a warning is the first that may
    // repeat it, with 94 held back. The fourth would come at block 292, after the loop ends.
    for (int block = 2; block <= 200; ++block) {
        clock.advance(10'625'000);
        encode(encoder, std::vector<MpxFrame>(2040));
    }
    std::vector<std::string> texts;
    for (const auto& line : log.flush()) texts.push_back(line.text);
    // Warned from block 7 on, at 10.625 ms a block: blocks 7, 102 and 197.
    const std::vector<std::string> expected = {"RDS encoder: bits shifted", "RDS encoder: bits shifted (94 more suppressed)",
                                               "RDS encoder: bits shifted (94 more suppressed)"};
    EXPECT_EQ(texts, expected);
}

TEST(RdsEncoder, SilentBandFromTheStartGivesEmptyFieldsAndARunningClock) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    RdsEncoder encoder(&config);
    // Power 0.003^2 / 2 = 4.5e-6, below the threshold.
    testsupport::MpxGenerator quiet(
        {.rdsAmplitude = 0.003, .rdsShape = testsupport::MpxGeneratorSettings::RdsShape::BareSine});
    float previous = encoder.clockPhase();
    for (int block = 0; block < 50; ++block) {
        const Field f = encode(encoder, quiet.frames(2040));
        EXPECT_EQ(f.bits, 0);
        EXPECT_FALSE(f.carry);
        expectClockFields(f, encoder, kIncrement);
        // A block is 12.617 bit cycles, so the phase is shifted by 0.617 of a cycle after each one
        // and cannot land where it was.
        EXPECT_NE(encoder.clockPhase(), previous);
        previous = encoder.clockPhase();
    }
    EXPECT_LT(encoder.power(), RdsEncoder::kPowerThreshold);
    EXPECT_TRUE(log.flush().empty());
}

TEST(RdsEncoder, ResetRequestClearsTheDecisionsAtTheNextCall) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    RdsEncoder encoder(&config);
    // Pair phase 1 with two further blocks counted, and a held decision.
    const auto blocks = scriptDecisions({{1, 0, 0, 1, 1}, {1, 0}});
    encode(encoder, blocks[0]);
    encode(encoder, blocks[1]);
    ASSERT_EQ(encoder.pairPhase(), 1);
    ASSERT_EQ(encoder.decisionCount(), 1);
    const float clock = encoder.clockPhase();
    const float power = encoder.power();
    encoder.resetDecisions();
    EXPECT_EQ(encoder.decisionCount(), 1) << "nothing changes before the next call";
    // The call without frames is enough to carry out the request, and as no frame moves the clock
    // or the power, both can be compared exactly.
    const Field f = encode(encoder, {});
    EXPECT_FALSE(f.carry);
    EXPECT_EQ(encoder.pairPhase(), 0);
    EXPECT_EQ(encoder.clockPhase(), clock) << "the clock runs on";
    EXPECT_EQ(encoder.power(), power);
    EXPECT_TRUE(log.flush().empty());
}

// Blocks a second apart, as above.
TEST(RdsEncoder, ResetRequestEndsTheBitsShiftedWarnings) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    platform::FakeMonotonicClock clock(0);
    RdsEncoder encoder(&config, clock);
    encode(encoder, scriptDecisions({{1, 0, 0, 1, 1, 0, 0}})[0]);
    for (int block = 2; block <= 8; ++block) {
        clock.advance(1'000'000'000);
        encode(encoder, std::vector<MpxFrame>(2040));
    }
    // Blocks 7 and 8 have each warned once, which proves the warnings were running when the reset
    // is requested.
    ASSERT_TRUE(log.waitFor("RDS encoder: bits shifted", 2));
    encoder.resetDecisions();
    // The blocks stay a second apart, so the repeat limit cannot be what keeps the log quiet.
    for (int block = 0; block < 10; ++block) {
        clock.advance(1'000'000'000);
        encode(encoder, std::vector<MpxFrame>(2040));
    }
    EXPECT_EQ(encoder.pairPhase(), 0);
    EXPECT_EQ(log.flush().size(), 2u);
}

TEST(RdsEncoder, NonFiniteSamplesCountAsZero) {
    TessarelInstanceConfig config;
    testsupport::MpxGenerator generator({.rdsStartBit = 0.25});
    auto clean = generator.frames(2040 * 40);
    auto poisoned = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    // 997 leaves a remainder of 1 when divided by 3, so successive hits go through NaN, infinity
    // and minus infinity in turn.
    for (size_t i = 0; i < clean.size(); i += 997) {
        poisoned[i].rds = bad[i % 3];
        // The twin signal gets a plain zero at the same place, and the two encoders must then
        // agree exactly.
        clean[i].rds = 0.0f;
    }
    RdsEncoder a(&config);
    RdsEncoder b(&config);
    for (size_t block = 0; block < 40; ++block) {
        const std::vector<MpxFrame> x(clean.begin() + long(block * 2040), clean.begin() + long((block + 1) * 2040));
        const std::vector<MpxFrame> y(poisoned.begin() + long(block * 2040),
                                      poisoned.begin() + long((block + 1) * 2040));
        const Field fa = encode(a, x);
        const Field fb = encode(b, y);
        ASSERT_EQ(fa.data, fb.data) << block;
        ASSERT_EQ(fa.clock, fb.clock) << block;
        // This also catches a NaN that reaches the power, since NaN is not equal even to itself.
        ASSERT_EQ(a.power(), b.power()) << block;
    }
}

TEST(RdsEncoder, AbsurdLevelsNeitherCrashNorPoisonTheClock) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    std::vector<MpxFrame> frames(2040);
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i].rds = (i % 7 < 3 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
    for (int block = 0; block < 20; ++block) {
        const Field f = encode(encoder, frames);
        EXPECT_LE(f.bits, 63);
        // The square of the largest float overflows, and a running power that once became infinite
        // would never decay again.
        EXPECT_TRUE(std::isfinite(encoder.power()));
        EXPECT_TRUE(std::isfinite(encoder.clockPhase()));
    }
}

TEST(RdsEncoder, EncodesWithoutAllocating) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    testsupport::MpxGenerator generator;
    const auto frames = generator.frames(2040);
    uint8_t out[300];
    encoder.setPhaseIncrement(kIncrement);
    // Opened after the frames are generated and the increment is set, so only the encode calls are
    // counted.
    testsupport::AllocationScope scope;
    for (int block = 0; block < 20; ++block) encoder.encodeRds(frames.data(), 2040, out);
    EXPECT_EQ(scope.count(), 0u);
}

// The recovered bits of consecutive fields, with the frames' bit positions.
struct Recovered {
    std::vector<int> bits;
    std::vector<double> clockOffsets;  // U against the signal's bit phase, in cycles
};

Recovered recover(const testsupport::MpxGeneratorSettings& settings, int skipFields, int fields, double noise) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    testsupport::MpxGenerator generator(settings);
    // A fixed start makes the added noise the same on each run, so a failure can be repeated.
    uint64_t noiseState = 12345;
    Recovered out;
    for (int field = 0; field < skipFields + fields; ++field) {
        auto frames = generator.frames(2040);
        for (MpxFrame& frame : frames) {
            noiseState = noiseState * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits scaled by 2^-53 give a value in [0, 1), which is stretched to [-1,
            // 1) and multiplied by the noise level.
            frame.rds += float(noise * (double(noiseState >> 11) * 0x1.0p-53 * 2.0 - 1.0));
        }
        const Field f = encode(encoder, frames);
        // Skipped fields are still encoded, because the clock needs them to settle on the signal;
        // only their bits and offsets are left out.
        if (field < skipFields) continue;
        out.bits.insert(out.bits.end(), f.data.begin(), f.data.end());
        // The field's clock phase is that of the next block's first frame.
        const double bitPhase = settings.rdsStartBit + double(generator.position()) * 1187.5 / 192000.0;
        double offset = f.clock / 65536.0 - (bitPhase - std::floor(bitPhase));
        // Taking off the floor brings a negative difference back into [0, 1): -0.25 becomes 0.75.
        out.clockOffsets.push_back(offset - std::floor(offset));
    }
    return out;
}

TEST(RdsEncoder, RecoversAPseudoRandomBitStreamWithoutSlips) {
    const struct {
        double startBit;
        double amplitude;
        double noise;
    } cases[] = {{0.3, 0.04, 0.01}, {0.8, 0.02, 0.01}, {0.0, 0.06, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startBit);
        testsupport::MpxGeneratorSettings settings{.rdsAmplitude = c.amplitude, .rdsStartBit = c.startBit,
                                                   .seed = 77};
        const int skip = 300;
        const Recovered r = recover(settings, skip, 2000, c.noise);
        testsupport::MpxGenerator pattern(settings);
        // 2040 frames hold 12.6 bits, so 2000 fields should bring about 25234; 24000 leaves room
        // without accepting an empty result.
        ASSERT_GT(r.bits.size(), 2000u * 12);
        // Find where the stream stands in the pattern, then every bit must follow.
        const uint64_t near = uint64_t(skip * 2040 * 1187.5 / 192000.0);
        int found = -1;
        int inverted = 0;
        // 300 skipped blocks are about 3785 bits; the search covers 20 on either side for the
        // delay of the encoder.
        for (uint64_t offset = near - 20; offset < near + 20 && found < 0; ++offset) {
            // The recovered stream may be inverted as a whole, so both polarities are tried. The
            // one found here must then hold to the end.
            for (int flip = 0; flip < 2 && found < 0; ++flip) {
                bool match = true;
                // 64 matching bits in a row are far too many for a chance match among the 80
                // combinations tried.
                for (size_t i = 0; i < 64 && match; ++i) match = (r.bits[i] ^ flip) == pattern.rdsBit(offset + i);
                if (match) {
                    found = int(offset);
                    inverted = flip;
                }
            }
        }
        ASSERT_GE(found, 0) << "the stream matches the pattern nowhere near";
        size_t mismatches = 0;
        // The position is fixed by the first match, so one lost or doubled bit would shift all
        // that follow and spoil about half of them.
        for (size_t i = 0; i < r.bits.size(); ++i)
            mismatches += (r.bits[i] ^ inverted) != pattern.rdsBit(uint64_t(found) + i);
        EXPECT_EQ(mismatches, 0u);
        // The clock stays locked: its phase keeps one offset from the signal's bits.
        const double reference = r.clockOffsets.front();
        double worst = 0.0;
        for (double offset : r.clockOffsets) {
            double d = std::fabs(offset - reference);
            // Distance round the circle: offsets of 0.99 and 0.01 are 0.02 apart, not 0.98.
            worst = std::max(worst, std::min(d, 1.0 - d));
        }
        EXPECT_LT(worst, 0.03);
    }
}

}  // namespace
