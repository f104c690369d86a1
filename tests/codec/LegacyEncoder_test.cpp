// SPDX-License-Identifier: GPL-3.0-or-later
// The encoder of stream format 0: its window, step divisor, level tables,
// block coding and step adaptation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "codec/BlockCoder.h"
#include "codec/LegacyEncoder.h"
#include "core/InstanceConfig.h"

namespace {

// The duration of 408 samples at 38400 Hz: 408 / 38400 s = 10625 us. At 320 kbit/s this gives 3400
// bits, or 425 bytes, the figure the tests below treat as on budget.
constexpr uint64_t kBlockMicros = 10625;
constexpr uint32_t kBlock = 408;

TEST(LegacyWindow, HoldsTheSinglePrecisionCosineWindowsBitForBit) {
    // The halves are not exact mirror images: entries 1 and 14 differ from the seventh decimal on,
    // a trace of the single-precision cosine. A window computed in double precision or mirrored
    // from one half would fail.
    const double w16[16] = {0.08695652173913043,  0.12642491252525995, 0.2380056122074956,  0.40240529503511346,
                            0.5911977976236654,   0.7717391576455986,  0.9128121370854585,  0.9900239161823106,
                            0.9900238889714945,   0.9128120826638263,  0.7717390896185584,  0.5911977193925692,
                            0.40240522700807324,  0.23800553057504736, 0.12642485810362775, 0.08695652173913043};
    // Every third entry of w16, since n / 5 and 3n / 15 are the same position in the cosine.
    const double w6[6] = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
                          0.9128120826638263,  0.40240522700807324, 0.08695652173913043};
    const HammingWindowFilter<16> f16;
    const HammingWindowFilter<6> f6;
    // Comparing the bit patterns allows no tolerance at all, so a change in rounding is caught
    // even in the last bit.
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(std::bit_cast<uint64_t>(f16.window[n]), std::bit_cast<uint64_t>(w16[n])) << n;
    for (int n = 0; n < 6; ++n) EXPECT_EQ(std::bit_cast<uint64_t>(f6.window[n]), std::bit_cast<uint64_t>(w6[n])) << n;
    EXPECT_EQ(f16.scale, 0.0625);
    EXPECT_EQ(f6.scale, 0.16666666666666666);

    alignas(16) double ones[16];
    std::fill(std::begin(ones), std::end(ones), 2.0);
    // apply() multiplies in place by the window alone. scale, which is 1 / N, is not included, or
    // the results would be a sixteenth of those expected.
    f16.apply(ones);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(ones[n], 2.0 * w16[n]);
}

TEST(LegacyTables, StepDivisorFollowsTheBitRate) {
    struct Case {
        int32_t bitRate;
        double divisor;
    };
    // These cases fit a divisor that doubles per 64 kbit/s, with the rate taken to the nearest
    // multiple: 340 / 64 is about 5.3, so 5 and 2^4 = 16; 360 / 64 is about 5.6, so 6 and 2^5 =
    // 32. Low, zero and negative rates give 1.
    const Case cases[] = {{300, 16}, {320, 16}, {340, 16}, {360, 32}, {384, 32}, {400, 32},
                          {448, 64}, {64, 1},   {63, 1},   {0, 1},    {-5, 1},   {576, 256}};
    for (const Case& c : cases) EXPECT_EQ(stepDivisor(c.bitRate), c.divisor) << c.bitRate;
}

TEST(LegacyTables, LevelsRunLinearlyToTheDivisorThenGeometrically) {
    TessarelInstanceConfig config;
    auto q = std::make_unique<LegacyQuantizer<1>>(&config);
    // Levels 0 to 16 are 17 entries, and 137 further steps by the factor 17/16 fit below 65536,
    // which makes 154.
    EXPECT_EQ(q->buildLevels(16), 154);
    EXPECT_EQ(q->levels[16], 16.0);
    EXPECT_EQ(q->levels[17], 17.0);
    EXPECT_EQ(q->levels[18], 18.0625);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(q->levels[i], double(i));
    EXPECT_LE(q->levels[153], 65536.0);
    // One more step would pass 65536, so the table is as long as the limit allows and not merely
    // within it.
    EXPECT_GT(q->levels[153] * (1 + 1.0 / 16), 65536.0);

    EXPECT_EQ(q->buildLevels(32), 280);
    EXPECT_EQ(q->levels[32], 32.0);
    EXPECT_EQ(q->levels[33], 33.0);
    EXPECT_EQ(q->levels[34], 34.03125);
    EXPECT_LE(q->levels[279], 65536.0);

    const int32_t at512 = q->buildLevels(512);
    EXPECT_LE(at512, 2999);
    EXPECT_LE(q->levels[at512 - 1], 65536.0);
    // Strictly rising levels mean that no two indices stand for the same magnitude, even where the
    // steps are as fine as 1/512.
    for (int i = 1; i < at512; ++i) ASSERT_GT(q->levels[i], q->levels[i - 1]) << i;
}

TEST(LegacyTables, LargeDivisorsStopAtTheEndOfTheTable) {
    TessarelInstanceConfig config;
    auto q = std::make_unique<LegacyQuantizer<1>>(&config);
    for (uint32_t divisor : {1024u, 4096u, 1u << 20, 0xFFFFFFFFu}) {
        const int32_t count = q->buildLevels(divisor);
        EXPECT_LE(count, kLegacyMaxLevels) << divisor;
        EXPECT_GT(count, 0) << divisor;
    }
    // With ratio 1 + 1/1024 it would take roughly 5300 levels to reach 65536, so here the table
    // size ends the build and not the magnitude limit.
    EXPECT_EQ(q->buildLevels(1024), kLegacyMaxLevels);
    EXPECT_EQ(q->buildLevels(0), q->buildLevels(1)) << "no divisor below 1";
}

TEST(LegacyTables, LevelBitsCoverTheLevelCount) {
    struct Case {
        int32_t count;
        uint32_t bits;
    };
    // The bits needed to number count levels from 0: 256 levels fit in 8 bits, 257 need 9, and a
    // table of one level or none needs no bits. The first two counts are those of divisors 16 and
    // 32, used at 320 and 400 kbit/s.
    const Case cases[] = {{154, 8}, {280, 9}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {256, 8}, {257, 9}, {4096, 12}};
    for (const Case& c : cases) EXPECT_EQ(levelBits(c.count), c.bits) << c.count;
}

// ---------------------------------------------------------------------------
// Coding a block

struct LegacyRig {
    explicit LegacyRig(int32_t bitRate = 320) {
        // The rate must be in config before reset(), which is what gives the encoder its rate and
        // level tables; construction alone leaves both unset.
        config.streamSettings.bitRate = bitRate;
        coder.reset(new BlockCoder(&config));
        coder->legacyEncoder.reset(new LegacyEncoder(&config));
        input = std::make_unique<float[][kMaxBlockSamples]>(3);
        output = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
        for (int c = 0; c < 3; ++c) std::fill_n(input[c], kMaxBlockSamples, 0.0f);
    }
    LegacyEncoder& encoder() { return *coder->legacyEncoder; }
    // Has to run before code(): a new encoder has no levels, and without levels every residual
    // quantizes to 0. It goes through the BlockCoder that owns the encoder.
    uint32_t reset() { return coder->prepareResetPacket(0, 0.0f, 0.0f, false); }
    bool code(uint32_t n = kBlock) {
        // An energy cannot be negative, so a test that finds 0 afterwards knows that encodeBlock
        // wrote it.
        energy = -1.0f;
        values = 0;
        return encoder().encodeBlock(input.get(), output.get(), n, energy, values);
    }

    // Declared before coder because coder and its encoder are built from its address; it is
    // therefore destroyed after them.
    TessarelInstanceConfig config;
    std::unique_ptr<BlockCoder> coder;
    std::unique_ptr<float[][kMaxBlockSamples]> input;
    std::unique_ptr<int32_t[][kMaxBlockSamples]> output;
    float energy = 0.0f;
    uint32_t values = 0;
};

TEST(LegacyEncoder, StartsWithoutLevelsAndNeedsAConfiguration) {
    LegacyRig rig;
    for (const auto& q : rig.encoder().quality) {
        EXPECT_EQ(q.levelCount, 0);
        EXPECT_EQ(q.residualPower, 0.0);
        EXPECT_EQ(q.stepFactor, 0.0);
    }
    EXPECT_EQ(rig.encoder().bitRate, 0);
    EXPECT_EQ(rig.encoder().bitBucket, 0);
    EXPECT_NE(rig.encoder().channelQuantizers[0], rig.encoder().channelQuantizers[1]);
    // The types ask for 64-byte alignment, and the heap allocations have to honour it for the
    // encoder as well as for the separately allocated quantizers.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rig.coder->legacyEncoder.get()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rig.encoder().channelQuantizers[0].get()) % 64, 0u);
    EXPECT_THROW(LegacyEncoder(nullptr), std::invalid_argument);
}

TEST(LegacyEncoder, SilenceCodesAsZerosAtTheStepFloors) {
    LegacyRig rig;
    ASSERT_EQ(rig.reset(), 41u);
    EXPECT_TRUE(rig.code());
    EXPECT_EQ(rig.energy, 0.0f);
    // The count covers channels 0 and 1 only, 816 for a full block, although channel 2 is coded as
    // well.
    EXPECT_EQ(rig.values, 2 * kBlock);
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < kBlock; ++i) ASSERT_EQ(rig.output[c][i], 0) << c << " " << i;
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < (c < 2 ? 16 : 6); ++j) EXPECT_EQ(rig.encoder().history[c].samples[j], 0.0);
    // Step factor 0 and residual power 0: the floors.
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < kBlock; ++i) ASSERT_EQ(rig.encoder().steps[c][i], 0x1p-15);
    EXPECT_EQ(legacyQuadratureStep(0x1p-15, 0x1p-15), 0.02);
    // A silent predictor: no error at any order, no coefficient.
    for (double e : rig.encoder().predictors[0].predictionError) EXPECT_EQ(e, 0.0);
    for (double a : rig.encoder().predictors[0].coefficients) EXPECT_EQ(a, 0.0);
}

TEST(LegacyEncoder, AnEmptyBlockChangesNothingButItsOutputs) {
    LegacyRig rig;
    rig.reset();
    // A marker that must survive: with n = 0 no index may be written, while energy and values are
    // still set to 0.
    rig.output[0][0] = 99;
    EXPECT_TRUE(rig.code(0));
    EXPECT_EQ(rig.energy, 0.0f);
    EXPECT_EQ(rig.values, 0u);
    EXPECT_EQ(rig.output[0][0], 99);
}

TEST(LegacyEncoder, IndicesStayWithinTheLevelTable) {
    for (int32_t rate : {320, 400}) {
        LegacyRig rig(rate);
        rig.reset();
        std::mt19937 rng(1);
        int32_t largest = 0;
        for (int block = 0; block < 4; ++block) {
            // Full-scale square waves and NaNs against a resting step.
            for (uint32_t i = 0; i < kBlock; ++i) {
                // At the step floor of 2^-15 even a level of 65536 stands for only 2, so samples
                // of a million are bound to run into the end of the table.
                rig.input[0][i] = (i / 7) % 2 ? 1e6f : -1e6f;
                rig.input[1][i] = i % 50 == 3 ? std::numeric_limits<float>::quiet_NaN() : float(rng() % 3) - 1.0f;
                rig.input[2][i] = (i / 3) % 2 ? 1.0f : -1.0f;
            }
            rig.code();
            for (int c = 0; c < 3; ++c)
                for (uint32_t i = 0; i < kBlock; ++i) largest = std::max(largest, std::abs(rig.output[c][i]));
            for (int c = 0; c < 2; ++c) {
                // A NaN sample must not reach the state carried from block to block; once in the
                // residual power or the history it would spoil everything computed from them.
                EXPECT_TRUE(std::isfinite(rig.encoder().quality[c].residualPower));
                for (int j = 0; j < 16; ++j) EXPECT_TRUE(std::isfinite(rig.encoder().history[c].samples[j]));
            }
        }
        // Equality checks both directions: the last index of the table, 154 - 1 or 280 - 1, is
        // reached and not exceeded.
        EXPECT_EQ(largest, rate == 320 ? 153 : 279);
    }
}

TEST(LegacyQuantizer, NearestLevelWithTiesGoingUp) {
    TessarelInstanceConfig config;
    auto q = std::make_unique<LegacyQuantizer<1>>(&config);
    // A small table with uneven gaps, filled by hand so that the expected indices can be worked
    // out. At 6, halfway between 4 and 8, index 4 wins; at 5 the level 4 is nearer, giving index
    // 3.
    const double levels[] = {0, 1, 2, 4, 8, 9};
    std::copy(std::begin(levels), std::end(levels), q->levels);
    struct Case {
        float x;
        double step;
        int32_t index;
    };
    // The residual is divided by the step before the search: 0.0625 / 0.125 = 0.5 ties between 0
    // and 1 and gives 1. The sign is applied to the index, so a negative tie goes away from zero.
    // Values past the table stop at its last index, and NaN gives 0.
    const Case cases[] = {
        {3.0f, 1.0, 3},     {-3.0f, 1.0, -3},  {5.0f, 1.0, 3},   {6.0f, 1.0, 4},  {7.0f, 1.0, 4},
        {0.5f, 1.0, 1},     {-0.5f, 1.0, -1},  {0.49f, 1.0, 0},  {2.5f, 1.0, 3},  {100.0f, 1.0, 5},
        {0.0625f, 0.125, 1}, {-0.0625f, 0.125, -1}, {8.5f, 1.0, 5}, {-1e30f, 1e-9, -5},
        {std::numeric_limits<float>::quiet_NaN(), 1.0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(quantizeLegacyResidual(*q, 6, c.x, 0.0, c.step), c.index) << c.x;
    // Only the first levelCount levels count; none, or one, give 0.
    EXPECT_EQ(quantizeLegacyResidual(*q, 4, 100.0f, 0.0, 1.0), 3);
    EXPECT_EQ(quantizeLegacyResidual(*q, 0, 100.0f, 0.0, 1.0), 0);
    EXPECT_EQ(quantizeLegacyResidual(*q, 1, 100.0f, 0.0, 1.0), 0);
    // The level of the index's magnitude times the step, with the index's sign: level 3 is 4, so
    // -3 at step 0.5 gives -2, and level 5 is 9, so 5 at step 2 gives 18.
    EXPECT_EQ(reconstructLegacyResidual(*q, -3, 0.5), -2.0);
    EXPECT_EQ(reconstructLegacyResidual(*q, 5, 2.0), 18.0);
}

TEST(LegacyEncoder, PredictsASmoothSignal) {
    LegacyRig rig;
    rig.reset();
    double error = 0.0;
    double power = 0.0;
    for (int block = 0; block < 10; ++block) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            // Time runs on over the blocks, so the sines have no jump at a block boundary that the
            // predictor would have to recover from.
            const double t = double(block * kBlock + i) / 38400.0;
            rig.input[0][i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            rig.input[1][i] = float(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
        }
        rig.code();
        // 425 bytes are exactly the budget, so the bucket stays level and the step factors are not
        // steered while prediction is measured. The call follows code() because it takes that
        // block's energy and values.
        rig.encoder().adaptStepSize(kBlockMicros, 425, rig.energy, rig.values);
        // The first five blocks let the encoder settle and are not measured.
        if (block < 5) continue;
        // The last sample of the block against its reconstruction.
        const auto& h = rig.encoder().history[0];
        // writeIndex is the next slot to be written, so the newest sample is one before it in the
        // ring. Adding 15 instead of subtracting 1 keeps the sum from going negative: writeIndex 0
        // gives slot 15, writeIndex 8 gives slot 7.
        const double y = h.samples[(h.writeIndex + 15) % 16];
        error += std::pow(y - rig.input[0][kBlock - 1], 2);
        power += std::pow(rig.input[0][kBlock - 1], 2);
    }
    // The error must stay 30 dB below the signal; the small constant only matters if the sampled
    // power is close to zero.
    EXPECT_LT(error, 1e-3 * power + 1e-9);
}

// ---------------------------------------------------------------------------
// Step adaptation, at 320 kbit/s and 10625 us: a budget of 3400 bits

TEST(LegacyAdaptation, SteersTheStepFactorsByTheRatioToTheBudget) {
    struct Case {
        const char* name;
        int32_t bitRate;
        uint64_t blockMicros;
        int32_t bucketBefore;
        uint32_t bytesUsed;
        float energy;
        uint32_t values;
        double factorBefore;
        int32_t bucketAfter;
        double factorAfter;
    };
    const float audible = 8.16f;  // rms 0.1 over 816 values
    // The bucket gains the bits used minus the budget: 500 bytes are 4000 bits, so 0 becomes 600
    // and -600 becomes 0. With 10 bytes, -3100 + 80 - 3400 = -6420 is held at -3200. Silence stops
    // a factor from falling but not from rising, and without a budget nothing changes, the bucket
    // included.
    const Case cases[] = {
        {"on budget", 320, kBlockMicros, 0, 425, audible, 816, 1.0, 0, 1.0},
        {"over budget", 320, kBlockMicros, 0, 500, audible, 816, 1.0, 600, 1.3529411764705883},
        {"over budget, near-silent", 320, kBlockMicros, 0, 500, 0.0f, 816, 1.0, 600, 1.3529411764705883},
        {"over budget, from 2", 320, kBlockMicros, -600, 500, audible, 816, 2.0, 0, 2.1764705882352944},
        {"under budget", 320, kBlockMicros, 0, 300, audible, 816, 1.0, -1000, 0.7647058823529411},
        {"under budget, near-silent", 320, kBlockMicros, 0, 300, 1e-7f, 816, 1.0, -1000, 1.0},
        {"under budget, no values", 320, kBlockMicros, 0, 300, 1.0f, 0, 1.0, -1000, 1.0},
        {"bucket at its floor", 320, kBlockMicros, -3100, 10, audible, 816, 1.0, -3200, 0.5088235294117647},
        {"factor at its floor", 320, kBlockMicros, -3100, 10, audible, 816, 0.1, -3200, 0.0},
        {"no budget: no rate", 0, kBlockMicros, 55, 300, audible, 816, 1.0, 55, 1.0},
        {"no budget: no time", 320, 0, 55, 300, audible, 816, 1.0, 55, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Channels 0 and 1 start from the same factor and must end with the same one. Channel 2
        // gets values of its own, so that a loop over all three channels would be noticed.
        LegacyChannelQuality quality[3] = {{0.01, c.factorBefore, 154}, {0.01, c.factorBefore, 154}, {0.5, 9.0, 154}};
        int32_t bucket = c.bucketBefore;
        adaptLegacyStepFactors(c.bitRate, bucket, quality, c.blockMicros, c.bytesUsed, c.energy, c.values);
        EXPECT_EQ(bucket, c.bucketAfter);
        EXPECT_DOUBLE_EQ(quality[0].stepFactor, c.factorAfter);
        EXPECT_EQ(quality[0].stepFactor, quality[1].stepFactor);
        EXPECT_EQ(quality[2].stepFactor, 9.0) << "channel 2 is never touched";
        EXPECT_EQ(quality[2].residualPower, 0.5);
    }
}

TEST(LegacyAdaptation, NearlyEmptyBlocksLeaveTheBucketAtItsFloor) {
    LegacyRig rig;
    rig.reset();
    // One byte against 3400 bits leaves 3392 unused, so the first block already hits the floor.
    // Without it, 50 blocks would save up 169600 bits, and later blocks could overspend for a long
    // time before the bucket turned positive.
    for (int block = 0; block < 50; ++block) rig.encoder().adaptStepSize(kBlockMicros, 1, 0.0f, 816);
    EXPECT_EQ(rig.encoder().bitBucket, -3200);
    EXPECT_EQ(rig.encoder().quality[0].stepFactor, 0.0) << "the reset gave 0 and silence changes nothing";
}

}  // namespace
