// SPDX-License-Identifier: GPL-3.0-or-later
// The reset: the 41 bytes a receiver starts from, and the encoder state they
// leave behind, for all three encoders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "codec/BlockCoder.h"
#include "core/InstanceConfig.h"
#include "tests/support/LogCapture.h"

namespace {

// Plants known values in an encoder, runs one reset through a BlockCoder, then compares the bytes
// in the payload with the state the encoder holds afterwards. Rig owns the config, the coder and
// one encoder at a time; the tests reach into the encoder's history and quality fields directly.
// Since a reset reads that state, writes the bytes and then overwrites the state with what the
// bytes decode to, anything from before it must be planted or saved first. Many tests reset twice:
// the first call brings the history to a known layout, the second is the one examined. The later
// tests cover the log lines and the rates at which a reset is refused.
constexpr uint32_t kBlock = 408;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A block coder with the encoder of one stream format, as the per-block
// step leaves it.
struct Rig {
    // The bit rate goes into the config before the coder and the encoder are built, because both
    // are handed a pointer to it.
    explicit Rig(int32_t format, int32_t bitRate = 320) {
        config.streamSettings.bitRate = bitRate;
        coder.reset(new BlockCoder(&config));
        use(format);
    }

    // Builds the encoder for the format only if it is not already there, and releases the other
    // two, so that one encoder exists at a time. Formats 1 and 2 share the double encoder, so
    // switching between them keeps its state. The BlockCoder itself stays, and with it the payload
    // and staging bytes of earlier resets.
    void use(int32_t format) {
        this->format = format;
        if (format == 0 && !coder->legacyEncoder) {
            coder->legacyEncoder.reset(new LegacyEncoder(&config));
            coder->doubleEncoder.reset();
            coder->floatEncoder.reset();
        } else if (format == 3 && !coder->floatEncoder) {
            coder->doubleEncoder.reset();
            coder->floatEncoder.reset(new Encoder<float, 4>(&config));
            coder->legacyEncoder.reset();
        } else if ((format == 1 || format == 2) && !coder->doubleEncoder) {
            coder->doubleEncoder.reset(new Encoder<double, 0>(&config));
            coder->floatEncoder.reset();
            coder->legacyEncoder.reset();
        }
    }

    // Returns the packet length, 41, or BlockCoder::kResetRefused. The default levels give the
    // head bytes 127 (0.5 x 255 = 127.5, truncated) and 63 (0.25 x 255 = 63.75).
    uint32_t reset(float pilot = 0.5f, float rds = 0.25f, bool flag = true) {
        return coder->prepareResetPacket(format, pilot, rds, flag);
    }

    // Codes a few blocks of a stereo tone, so that the state is not trivial.
    void run(int blocks, double amplitude = 0.4) {
        // On the heap, as three channels of kMaxBlockSamples each may be large for the stack. The
        // time starts at zero in each call, so two calls in a row code the same signal, not a
        // continued one.
        auto input = std::make_unique<float[][kMaxBlockSamples]>(3);
        auto output = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t i = 0; i < kBlock; ++i) {
                const double t = double(b * kBlock + i) / 38400.0;
                input[0][i] = float(amplitude * std::sin(2 * std::numbers::pi * 700 * t));
                input[1][i] = float(amplitude * std::sin(2 * std::numbers::pi * 1100 * t + 1));
                input[2][i] = float(0.05 * std::sin(2 * std::numbers::pi * 300 * t));
            }
            float energy = 0.0f;
            uint32_t values = 0;
            if (format == 0)
                coder->legacyEncoder->encodeBlock(input.get(), output.get(), kBlock, energy, values);
            else if (format == 3)
                coder->floatEncoder->encodeBlock(input.get(), output.get(), kBlock, energy, values);
            else
                coder->doubleEncoder->encodeBlock(input.get(), output.get(), kBlock, energy, values);
        }
    }

    // Five head bytes come first, then 18 bytes for each of channels 0 and 1: history in bytes 0
    // to 15, residual power in 16, step factor in 17. Channel 1 therefore starts at byte 23 and
    // the packet ends at 5 + 2 x 18 = 41. Channel 2 has no block, so c must be 0 or 1.
    const uint8_t* channelBlock(int c) const { return coder->payload + 5 + 18 * c; }

    // Declared before the coder so that it is destroyed after it: the coder goes on reading the
    // bit rate from here at every reset.
    TessarelInstanceConfig config;
    std::unique_ptr<BlockCoder> coder;
    int32_t format = 3;
};

// ---------------------------------------------------------------------------
// What a reset sets from the bit rate

struct RateCase {
    int32_t format;
    int32_t bitRate;
    int32_t codecRate;  // the encoder's clamped rate (legacy: as set)
    int32_t tier;       // -1: the legacy encoder has none
    uint32_t escapeBits;
    int32_t turnoverPoint;
    int32_t levelCount;  // legacy tables
};

// The turnover points fit 2^round(rate / 64 - 1) of the rate as set: 340 gives round(4.31) = 4 and
// so 16, 360 gives round(4.63) = 5 and so 32. Tier and escape width follow the clamped rate
// instead. At 200 kbit/s the float codec works at 320, with tier 2 and 7 bits, yet the turnover
// point is 4. For the legacy encoder the width is what its level count needs: 154 levels fit in 8
// bits, 280 take 9.
const RateCase kRateCases[] = {
    {3, 320, 320, 2, 7, 16, 0},     {3, 800, 800, 7, 12, 4096, 0},   {3, 1000, 1000, 7, 12, 32768, 0},
    {3, 500, 500, 4, 9, 128, 0},    {3, 200, 320, 2, 7, 4, 0},       {1, 800, 576, 5, 10, 4096, 0},
    {2, 576, 576, 5, 10, 256, 0},   {1, 320, 320, 2, 7, 16, 0},      {1, 424, 424, 4, 9, 64, 0},
    {2, 263, 320, 2, 7, 8, 0},      {0, 300, 300, -1, 8, 16, 154},   {0, 320, 320, -1, 8, 16, 154},
    {0, 340, 340, -1, 8, 16, 154},  {0, 360, 360, -1, 9, 32, 280},   {0, 384, 384, -1, 9, 32, 280},
    {0, 400, 400, -1, 9, 32, 280},
};

TEST(ResetData, SetsTierEscapeWidthAndTurnoverPointFromTheBitRate) {
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " at " + std::to_string(c.bitRate));
        Rig rig(c.format, c.bitRate);
        ASSERT_EQ(rig.reset(0.5f, 0.25f, true), 41u);
        BlockCoder& coder = *rig.coder;
        // The rate is sent high byte first and unclamped: 800 gives 3 and 32 even for format 1,
        // which codes at 576. The last byte is 0x80 because the flag is set; without it the byte
        // is 0.
        const uint8_t expectedHead[5] = {127, 63, uint8_t(c.bitRate >> 8), uint8_t(c.bitRate), 0x80};
        EXPECT_EQ(std::memcmp(coder.payload, expectedHead, 5), 0);
        EXPECT_EQ(std::memcmp(coder.payload, coder.resetStaging, 41), 0);
        EXPECT_EQ(coder.bitRate, c.bitRate) << "the packer works with the rate as set";
        EXPECT_EQ(coder.symbolCoder.escapeBits, c.escapeBits);
        // Both symbol coders are set whichever encoder is in use, so the legacy coder's fields are
        // checked for formats 1 to 3 too.
        EXPECT_EQ(coder.legacySymbolCoder.escapeBits, c.escapeBits);
        EXPECT_EQ(coder.legacySymbolCoder.turnoverPoint, c.turnoverPoint);
        // The two escapes lie just outside the values -t to t, and the offset moves the lower one
        // to zero: with t = 16, adding 17 takes -17 to 0 and 17 to 34.
        EXPECT_EQ(coder.legacySymbolCoder.positiveEscape, c.turnoverPoint + 1);
        EXPECT_EQ(coder.legacySymbolCoder.negativeEscape, -c.turnoverPoint - 1);
        EXPECT_EQ(coder.legacySymbolCoder.tableOffset, c.turnoverPoint + 1);
        if (c.format == 0) {
            const LegacyEncoder& e = *coder.legacyEncoder;
            EXPECT_EQ(e.bitRate, c.codecRate);
            for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(e.quality[ch].levelCount, c.levelCount);
            EXPECT_EQ(stepDivisor(c.bitRate), double(c.turnoverPoint));
        } else if (c.format == 3) {
            const Encoder<float, 4>& e = *coder.floatEncoder;
            EXPECT_EQ(e.bitRate, c.codecRate);
            EXPECT_EQ(e.streamFormat, 3);
            EXPECT_EQ(e.quality[0].tier, c.tier);
            EXPECT_EQ(e.quality[1].tier, c.tier);
            // Channel 2 keeps tier 0 whatever the rate, while the first two channels share the
            // tier of the clamped rate.
            EXPECT_EQ(e.quality[2].tier, 0);
            // The floor comes from the clamped rate; taking c.bitRate here would fail for the 200
            // kbit/s case.
            EXPECT_EQ(e.channelQuantizers[0]->minStepFactor, resetStepFloor(uint32_t(c.codecRate)));
            EXPECT_EQ(e.channelQuantizers[1]->minStepFactor, resetStepFloor(uint32_t(c.codecRate)));
        } else {
            const Encoder<double, 0>& e = *coder.doubleEncoder;
            EXPECT_EQ(e.bitRate, c.codecRate);
            EXPECT_EQ(e.streamFormat, c.format);
            EXPECT_EQ(e.quality[0].tier, c.tier);
            EXPECT_EQ(e.quality[1].tier, c.tier);
            EXPECT_EQ(e.quality[2].tier, 0);
        }
    }
}

TEST(ResetData, StepFloorOfTheFloatCodec) {
    EXPECT_NEAR(resetStepFloor(320), 0.2839, 5e-5);
    EXPECT_NEAR(resetStepFloor(1000), 0.00159, 5e-6);
    // Lower with every rate: finer steps for more bits.
    for (uint32_t r = 321; r <= 1000; ++r) EXPECT_LT(resetStepFloor(r), resetStepFloor(r - 1)) << r;
}

TEST(ResetData, FloatResetFloorsTheStepFactorsAfterWritingThem) {
    Rig rig(3, 320);
    auto& e = *rig.coder->floatEncoder;
    // Well below the floor of about 0.284 at 320 kbit/s, so the reset has to raise it. The byte is
    // still 18, from sqrt(0.005) x 255 = 18.03, which alone would read back as about 0.00997.
    for (int c = 0; c < 2; ++c) e.quality[c].stepFactor = 0.01f;
    rig.reset();
    const float floor = resetStepFloor(320);
    for (int c = 0; c < 2; ++c) {
        // The byte carries the factor from before the floor.
        EXPECT_EQ(rig.channelBlock(c)[17], uint8_t(std::sqrt(0.005f) * 255.0f));
        EXPECT_EQ(e.quality[c].stepFactor, floor);
    }
    // A larger factor stays what its byte gives.
    for (int c = 0; c < 2; ++c) e.quality[c].stepFactor = 1.0f;
    // Here the floor does not come into play: sqrt(0.5) x 255 = 180.3 gives byte 180, which reads
    // back as about 0.9965.
    rig.reset();
    for (int c = 0; c < 2; ++c) EXPECT_EQ(e.quality[c].stepFactor, resetFactorValue<float>(rig.channelBlock(c)[17]));
}

// ---------------------------------------------------------------------------
// The encoder state equals what the bytes say

// States whose bytes and read-back values are worked by hand: channel 0
// holds 0.5 everywhere and residual power 0.25, channel 1 -0.25 and 1. Both
// channels carry one step factor: 0.5, or 8 (beyond what the byte holds).
struct WorkedFactor {
    float factor;
    uint8_t byte;  // trunc(sqrt(factor / 2) 255), at most 255
    // What the encoder goes on with after the reset, in place of the factor it had. A factor of
    // 0.5 returns as about 0.496, and 8 returns as 2, the largest value the byte can express.
    double value;  // 2 (byte / 255)^2
};
// sqrt(0.25) 255 = 127.5; sqrt(4) 255 = 510, held at 255.
constexpr WorkedFactor kWorkedFactors[] = {{0.5f, 127, 32258.0 / 65025.0}, {8.0f, 255, 2.0}};

// Fills the whole history array, so the bytes come out the same wherever the write index stands
// after the coded blocks. Both channels get one step factor, because a reset changes unequal ones
// before it writes them. Channel 2 is left alone.
template <typename T, int N>
void setWorkedState(Encoder<T, N>& e, float factor) {
    for (int c = 0; c < 2; ++c) {
        std::fill(std::begin(e.history[c].samples), std::end(e.history[c].samples), c == 0 ? T(0.5) : T(-0.25));
        e.quality[c].residualPower = c == 0 ? 0.25f : 1.0f;
        e.quality[c].stepFactor = factor;
    }
}

template <typename T, int N>
void expectWorkedState(const Rig& rig, const Encoder<T, N>& e, const WorkedFactor& f) {
    // The float codec sends 12 history samples per channel and the double one 16; the sizes below
    // follow from that. For the double encoder the loop over unused bytes is empty.
    constexpr bool kFloat = std::is_same_v<T, float>;
    constexpr int k = kFloat ? 12 : 16;
    constexpr int quadOrder = kFloat ? 3 : 5;
    struct Worked {
        uint8_t sampleByte;  // trunc(x 128 + 128.5)
        T sample;
        uint8_t powerByte;  // trunc(sqrt(power) 255)
        double power;       // (byte / 255)^2
    };
    // 0.5 -> 192.5, sqrt(0.25) 255 = 127.5; -0.25 -> 96.5, sqrt(1) 255 = 255.
    const Worked worked[2] = {{192, T(0.5), 127, 16129.0 / 65025.0}, {96, T(-0.25), 255, 1.0}};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const Worked& w = worked[c];
        const uint8_t* block = rig.channelBlock(c);
        for (int j = 0; j < k; ++j) EXPECT_EQ(block[j], w.sampleByte) << j;
        for (int j = k; j < 16; ++j) EXPECT_EQ(block[j], 0) << "unused byte " << j;
        EXPECT_EQ(block[16], w.powerByte);
        EXPECT_EQ(block[17], f.byte);
        // The history restarts with just the k samples the receiver also has, oldest first from
        // index 0, and the rest of the array is cleared. Samples kept beyond these would let the
        // encoder predict from values the receiver never got.
        EXPECT_EQ(e.history[c].writeIndex, k);
        EXPECT_EQ(e.history[c].count, k);
        for (int j = 0; j < k; ++j) EXPECT_EQ(e.history[c].samples[j], w.sample) << j;
        for (int j = k; j < (kFloat ? 320 : 128); ++j) EXPECT_EQ(e.history[c].samples[j], T(0)) << j;
        // The power comes back from its byte, not from the planted value: 0.25 gives byte 127 and
        // returns as about 0.248. The tolerance is relative because the encoder may hold the value
        // as a float.
        EXPECT_NEAR(e.quality[c].residualPower, w.power, w.power * 1e-6);
        // Above the float codec's floor at 500 kbit/s (below 0.284).
        EXPECT_NEAR(e.quality[c].stepFactor, f.value, f.value * 1e-6);
        if constexpr (kFloat) {
            EXPECT_EQ(e.predictors[c].lastPrediction, w.sample);
            EXPECT_EQ(e.predictors[c].previousPrediction, w.sample);
            EXPECT_TRUE(e.predictors[c].recomputeInterior);
        }
    }
    // None of the 41 bytes describe channel 2, so it can only start from silence. Its write index
    // stands one past the order, at 4 for the float codec and 6 for the double one.
    EXPECT_EQ(e.history[2].writeIndex, quadOrder + 1);
    EXPECT_EQ(e.history[2].count, quadOrder + 1);
    for (int j = 0; j < (kFloat ? 32 : 64); ++j) EXPECT_EQ(e.history[2].samples[j], T(0));
    EXPECT_EQ(e.bitBucket, 0);
}

TEST(ResetData, PredictiveEncodersGoOnFromTheValuesTheBytesGiveBack) {
    for (int32_t format : {1, 3}) {
        SCOPED_TRACE(format);
        // 500 kbit/s needs no clamping in either encoder, and the float codec's step floor there
        // is below both worked factors, so the values read back are not raised.
        Rig rig(format, 500);
        rig.reset();
        // Leaves the write indices and channel 2's history away from their starting values, so
        // that the checks after the next reset do not pass on an untouched encoder.
        rig.run(6);
        if (format == 3) {
            for (const WorkedFactor& f : kWorkedFactors) {
                // Not zero, so that the zero expected afterwards can only come from the reset.
                rig.coder->floatEncoder->bitBucket = 1234;
                setWorkedState(*rig.coder->floatEncoder, f.factor);
                rig.reset();
                expectWorkedState(rig, *rig.coder->floatEncoder, f);
            }
        } else {
            for (const WorkedFactor& f : kWorkedFactors) {
                rig.coder->doubleEncoder->bitBucket = -777;
                setWorkedState(*rig.coder->doubleEncoder, f.factor);
                rig.reset();
                expectWorkedState(rig, *rig.coder->doubleEncoder, f);
            }
        }
    }
}

TEST(ResetData, LegacyEncoderGoesOnFromTheValuesTheBytesGiveBack) {
    Rig rig(0, 320);
    rig.reset();
    rig.run(6);
    LegacyEncoder& e = *rig.coder->legacyEncoder;
    e.bitBucket = 999;
    // The legacy history is a ring whose oldest sample sits at the write index. With the index at
    // 5 the first byte must come from samples[5], and after the reset the samples lie in order
    // from index 0.
    e.history[0].writeIndex = 5;
    // Read before the reset, which overwrites the history with the values its bytes decode to.
    const double before = e.history[0].samples[5];  // the oldest sample
    rig.reset();
    // The legacy encoder adds 128 before truncating, where the predictive ones add 128.5.
    EXPECT_EQ(rig.channelBlock(0)[0], uint8_t(std::clamp(before, -1.0, 1.0) * 128 + 128));
    for (int c = 0; c < 2; ++c) {
        const uint8_t* block = rig.channelBlock(c);
        EXPECT_EQ(e.history[c].writeIndex, 0u);
        for (int j = 0; j < 16; ++j) EXPECT_EQ(e.history[c].samples[j], (int(block[j]) - 128) * 0.0078125) << j;
        // The legacy power byte is linear with full scale at 0.05, unlike the squared one of the
        // predictive encoders: byte 51 stands for 0.01. The step factor goes by its root with full
        // scale at 8, so byte 255 stands for 64. These comparisons are exact, so regrouping the
        // multiplications could change the last bit and fail.
        EXPECT_EQ(e.quality[c].residualPower, block[16] * (1.0 / 255) * 0.05);
        const double root = block[17] * 8 * (1.0 / 255);
        EXPECT_EQ(e.quality[c].stepFactor, root * root);
    }
    EXPECT_EQ(e.history[2].writeIndex, 0u);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(e.history[2].samples[j], 0.0);
    EXPECT_EQ(e.bitBucket, 0);
}

// ---------------------------------------------------------------------------
// Byte formulas

TEST(ResetData, FullScaleSamplesGiveTheEndBytesInAllEncoders) {
    for (int32_t format : {0, 1, 3}) {
        SCOPED_TRACE(format);
        Rig rig(format);
        // Brings the history to a known layout, so that samples[0] is the oldest sample in each
        // encoder and samples[1] the next. The values planted below then land in bytes 0 and 1.
        rig.reset();
        // The oldest byte of channel 0 is +1, of channel 1 -1; slightly
        // beyond full scale saturates the same way.
        if (format == 0) {
            auto& e = *rig.coder->legacyEncoder;
            e.history[0].samples[0] = 1.0;
            e.history[1].samples[0] = -1.0;
            e.history[0].samples[1] = 1.5;
            e.history[1].samples[1] = -7.0;
        } else if (format == 3) {
            auto& e = *rig.coder->floatEncoder;
            e.history[0].samples[0] = 1.0f;
            e.history[1].samples[0] = -1.0f;
            e.history[0].samples[1] = 1.5f;
            e.history[1].samples[1] = -7.0f;
        } else {
            auto& e = *rig.coder->doubleEncoder;
            e.history[0].samples[0] = 1.0;
            e.history[1].samples[0] = -1.0;
            e.history[0].samples[1] = 1.5;
            e.history[1].samples[1] = -7.0;
        }
        rig.reset();
        // Full scale would come to 256 (1 x 128 + 128), one more than a byte holds, so it is
        // limited to 255. At the other end -1 gives 0 exactly.
        EXPECT_EQ(rig.channelBlock(0)[0], 255);
        EXPECT_EQ(rig.channelBlock(1)[0], 0);
        EXPECT_EQ(rig.channelBlock(0)[1], 255);
        EXPECT_EQ(rig.channelBlock(1)[1], 0);
    }
}

TEST(ResetData, EveryHistoryByteReadBackIsWrittenAgainUnchanged) {
    for (int32_t format : {0, 1, 3}) {
        SCOPED_TRACE(format);
        Rig rig(format);
        const int k = format == 3 ? 12 : 16;
        // Each pass covers 2k byte values, k in each channel. With k = 16 eight passes cover 0 to
        // 255; with k = 12 there are eleven, and the last, from 240, repeats 255 once the values
        // run out.
        for (int first = 0; first < 256; first += 2 * k) {
            // Bytes first.. into the kept history, through one reset.
            for (int c = 0; c < 2; ++c) {
                for (int j = 0; j < k; ++j) {
                    // The value that a history byte stands for: 0 gives -1, 128 gives 0 and 255
                    // gives 0.9921875. These are multiples of 1/128, exact in float as well as
                    // double.
                    const double x = (std::min(first + c * k + j, 255) - 128) / 128.0;
                    if (format == 0) {
                        rig.coder->legacyEncoder->history[c].samples[j] = x;
                        // The oldest sample is at the write index in the legacy ring, but k places
                        // before it in the predictive histories. Hence 0 here and k for the
                        // others, so that samples[j] becomes byte j in each case.
                        rig.coder->legacyEncoder->history[c].writeIndex = 0;
                    } else if (format == 3) {
                        rig.coder->floatEncoder->history[c].samples[j] = float(x);
                        rig.coder->floatEncoder->history[c].writeIndex = k;
                    } else {
                        rig.coder->doubleEncoder->history[c].samples[j] = x;
                        rig.coder->doubleEncoder->history[c].writeIndex = k;
                    }
                }
            }
            rig.reset();
            // Kept aside because the second reset writes over the payload. That reset codes the
            // values read back from these bytes, so a byte that drifted by one on each reset would
            // show up here.
            uint8_t first36[36];
            std::memcpy(first36, rig.coder->payload + 5, 36);
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < k; ++j)
                    EXPECT_EQ(first36[18 * c + j], std::min(first + c * k + j, 255)) << c << " " << j;
            rig.reset();
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < k; ++j) EXPECT_EQ(rig.channelBlock(c)[j], first36[18 * c + j]);
        }
    }
}

TEST(ResetData, LegacyPowerAndFactorBytesSaturate) {
    struct Case {
        double residualPower;
        double stepFactor;
        uint8_t rR;
        uint8_t qS;
    };
    // The bytes are trunc(power / 0.05 x 255) and trunc(sqrt(factor) / 8 x 255), held to 0 to 255.
    // In the last case 0.001 gives 5.1 and so 5, and a factor of 1 gives 31.875 and so 31.
    const Case cases[] = {
        {0.05, 64.0, 255, 255},  {0.5, 1000.0, 255, 255}, {0.025, 16.0, 127, 127},
        {0.0, 0.0, 0, 0},        {kNaN, kNaN, 0, 0},       {0.001, 1.0, 5, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.residualPower);
        Rig rig(0);
        rig.reset();
        for (int ch = 0; ch < 2; ++ch) {
            rig.coder->legacyEncoder->quality[ch].residualPower = c.residualPower;
            rig.coder->legacyEncoder->quality[ch].stepFactor = c.stepFactor;
        }
        rig.reset();
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(rig.channelBlock(ch)[16], c.rR);
            EXPECT_EQ(rig.channelBlock(ch)[17], c.qS);
        }
    }
}

TEST(ResetData, LevelBytesSaturateAndANaNGivesZero) {
    struct Case {
        float level;
        uint8_t byte;
    };
    // The level is multiplied by 255 and truncated, so 0.999 gives 254. Converting a NaN or an
    // out-of-range float straight to uint8_t is undefined in C++, so such levels have to be dealt
    // with before the conversion.
    const Case cases[] = {{0.0f, 0},  {1.0f, 255},   {0.5f, 127},      {2.0f, 255},
                          {-0.5f, 0}, {0.999f, 254}, {float(kNaN), 0}, {std::numeric_limits<float>::infinity(), 255}};
    for (const Case& c : cases) {
        Rig rig(3);
        ASSERT_EQ(rig.reset(c.level, c.level, false), 41u);
        EXPECT_EQ(rig.coder->payload[0], c.byte) << c.level;
        EXPECT_EQ(rig.coder->payload[1], c.byte) << c.level;
        EXPECT_EQ(rig.coder->payload[4], 0);
    }
}

TEST(ResetData, NaNStateGivesZeroBytes) {
    Rig rig(1);
    rig.reset();
    auto& e = *rig.coder->doubleEncoder;
    e.history[0].samples[0] = kNaN;
    e.quality[0].residualPower = kNaN;
    // A negative power has no real square root, so it reaches the byte as zero by another way than
    // the NaN in channel 0.
    e.quality[1].residualPower = -1.0;
    e.quality[0].stepFactor = e.quality[1].stepFactor = kNaN;
    rig.reset();
    EXPECT_EQ(rig.channelBlock(0)[0], 0);
    EXPECT_EQ(rig.channelBlock(0)[16], 0);
    EXPECT_EQ(rig.channelBlock(1)[16], 0);
    EXPECT_EQ(rig.channelBlock(0)[17], 0);
    // Byte 0 reads back as a factor of exactly 0. The float encoder would raise it to its floor;
    // the double encoder keeps the zero.
    EXPECT_EQ(e.quality[0].stepFactor, 0.0);
}

// ---------------------------------------------------------------------------
// Step factors of the two channels

TEST(ResetData, UnequalStepFactorsAreBroughtTogether) {
    struct Case {
        double first;
        double second;
        double result;
        std::string line;  // empty: no line
    };
    // The results are the smaller of the larger factor and twice the smaller one, in either order:
    // 0.2 and 0.5 give 0.4, while 0.2 and 0.3 give 0.3 because 0.4 would exceed it. A NaN gives
    // way to the other channel's factor.
    const Case cases[] = {
        {0.2, 0.5, 0.4, "Incorrect quality scale factors: 0.2 0.5, setting to 0.4"},
        {0.2, 0.3, 0.3, "Incorrect quality scale factors: 0.2 0.3, setting to 0.3"},
        {0.5, 0.2, 0.4, "Incorrect quality scale factors: 0.5 0.2, setting to 0.4"},
        {0.25, 0.25, 0.25, ""},
        {kNaN, 0.5, 0.5, "Incorrect quality scale factors: nan 0.5, setting to 0.5"},
    };
    for (int32_t format : {1, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(format) + ": " + c.line);
            Rig rig(format, 320);
            testsupport::LogCapture log(rig.config, testsupport::RecordingLogSink::ControlRecords::Keep);
            rig.reset();
            if (format == 3) {
                auto& e = *rig.coder->floatEncoder;
                e.quality[0].stepFactor = float(c.first);
                e.quality[1].stepFactor = float(c.second);
                // A marker in channel 2: it takes the common factor when the first two differ, and
                // stays 7 when they already agree.
                e.quality[2].stepFactor = 7.0f;
                rig.reset();
                EXPECT_EQ(e.quality[2].stepFactor, c.line.empty() ? 7.0f : float(c.result));
                // The bytes are compared, not the factors left in the encoder, because those are
                // by now the values read back and, in the float codec, raised to the floor. At 320
                // kbit/s that floor lies above the 0.25 of the equal case.
                for (int ch = 0; ch < 2; ++ch)
                    EXPECT_EQ(rig.channelBlock(ch)[17], resetFactorByte(float(c.result)));
            } else {
                auto& e = *rig.coder->doubleEncoder;
                e.quality[0].stepFactor = c.first;
                e.quality[1].stepFactor = c.second;
                e.quality[2].stepFactor = 7.0;
                rig.reset();
                EXPECT_EQ(e.quality[2].stepFactor, c.line.empty() ? 7.0 : c.result);
                for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(rig.channelBlock(ch)[17], resetFactorByte(c.result));
            }
            const auto lines = log.linesWith("Incorrect quality scale factors");
            if (c.line.empty()) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], (testsupport::RecordedLine{TessarelLogger::LevelCritical, c.line}));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Bytes 12 to 15 of the float codec's channel blocks

TEST(ResetData, FloatResetLeavesNoStaleBytesFromAnEarlierEncoder) {
    for (int32_t earlier : {0, 1}) {
        SCOPED_TRACE(earlier);
        Rig rig(earlier, 320);
        rig.reset();
        rig.run(3);
        rig.reset();
        // The legacy and double encoders fill all 16 history bytes, the float codec only 12. The
        // test means something only if bytes 12 to 15 of the staging buffer hold old data before
        // the switch, so that is asserted first.
        bool stale = false;
        for (int c = 0; c < 2; ++c)
            for (int j = 12; j < 16; ++j) stale = stale || rig.coder->resetStaging[5 + 18 * c + j] != 0;
        ASSERT_TRUE(stale) << "the earlier reset must leave something there";
        // Swaps the encoder but keeps the BlockCoder, so the staging buffer still holds the
        // earlier encoder's bytes when the next reset starts.
        rig.use(3);
        rig.reset();
        for (int c = 0; c < 2; ++c)
            for (int j = 12; j < 16; ++j) EXPECT_EQ(rig.channelBlock(c)[j], 0) << c << " " << j;
    }
    Rig fresh(3);
    for (uint8_t byte : fresh.coder->resetStaging) EXPECT_EQ(byte, 0);
}

// ---------------------------------------------------------------------------
// Reports

TEST(ResetData, LogsEveryReset) {
    Rig rig(0, 320);
    testsupport::LogCapture log(rig.config, testsupport::RecordingLogSink::ControlRecords::Keep);
    rig.coder->legacyEncoder->quality[0].residualPower = 0.01;
    rig.coder->legacyEncoder->quality[0].stepFactor = 4.0;
    rig.reset();
    rig.use(3);
    rig.reset();
    const auto lines = log.settledLines();
    using LogLine = testsupport::RecordedLine;
    // rR = trunc(0.2 x 255) = 51, qS = trunc(2 x 0.125 x 255) = 63.
    const double root = 63 * 8.0 * (1.0 / 255);
    const std::vector<LogLine> expected = {
        {TessarelLogger::LevelTrace, "Preparing reset packet"},
        {TessarelLogger::LevelTrace, "Encoder state reset"},
        {TessarelLogger::LevelTrace, "1 rR 0.01, qS 4"},
        {TessarelLogger::LevelTrace, fmt::format("2 rR {}, qS {}", 51 * (1.0 / 255) * 0.05, root * root)},
        {TessarelLogger::LevelTrace, "1 rR 0, qS 0"},
        {TessarelLogger::LevelTrace, "2 rR 0, qS 0"},
        {TessarelLogger::LevelTrace, "Preparing reset packet"},
        {TessarelLogger::LevelTrace, "Encoder state reset"},
    };
    // Lines that mention the worker thread are dropped, as the rest is compared as one exact
    // sequence.
    std::vector<LogLine> codecLines;
    for (const auto& line : lines)
        if (line.text.find("worker thread") == std::string::npos) codecLines.push_back(line);
    EXPECT_EQ(codecLines, expected);
}

// ---------------------------------------------------------------------------
// Faults: rates the legacy encoder is not made for

TEST(ResetData, RefusesTheLegacyEncoderAboveItsRatesOncePerRate) {
    Rig rig(0, 320);
    testsupport::LogCapture log(rig.config, testsupport::RecordingLogSink::ControlRecords::Keep);
    ASSERT_EQ(rig.reset(), 41u);
    rig.run(2);
    LegacyEncoder& e = *rig.coder->legacyEncoder;
    const LegacyChannelQuality before = e.quality[0];
    const double sample = e.history[0].samples[3];
    std::vector<uint8_t> payload(rig.coder->payload, rig.coder->payload + 64);

    // The encoder was built at 320; the new rate is noticed at the next reset, which reads it from
    // the config. Five refusals in a row must leave a single report.
    rig.config.streamSettings.bitRate = 448;
    for (int block = 0; block < 5; ++block) EXPECT_EQ(rig.reset(), BlockCoder::kResetRefused);
    // Nothing reset: the encoder, the payload and the rate in force stay.
    EXPECT_EQ(e.quality[0].residualPower, before.residualPower);
    EXPECT_EQ(e.quality[0].stepFactor, before.stepFactor);
    EXPECT_EQ(e.history[0].samples[3], sample);
    EXPECT_EQ(e.bitRate, 320);
    EXPECT_EQ(rig.coder->bitRate, 320);
    EXPECT_EQ(rig.coder->legacySymbolCoder.turnoverPoint, 16);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), rig.coder->payload));

    rig.config.streamSettings.bitRate = 576;
    EXPECT_EQ(rig.reset(), BlockCoder::kResetRefused);
    // The highest rate the legacy encoder accepts. The reset that succeeds here, after the refusal
    // at 576, is followed by 448 again, which is reported anew: three messages for seven refusals.
    rig.config.streamSettings.bitRate = 400;
    EXPECT_EQ(rig.reset(), 41u);
    rig.config.streamSettings.bitRate = 448;
    EXPECT_EQ(rig.reset(), BlockCoder::kResetRefused);

    const std::string text448 = "Bit rate 448 kbit/s is not available for stream format 0 (at most 400 kbit/s)";
    const std::string text576 = "Bit rate 576 kbit/s is not available for stream format 0 (at most 400 kbit/s)";
    EXPECT_EQ(log.statusTexts(), (std::vector<std::string>{"2 " + text448, "2 " + text576, "2 " + text448}));
    const auto lines = log.linesWith("is not available");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (testsupport::RecordedLine{TessarelLogger::LevelError, text448}));
    EXPECT_EQ(lines[1].text, text576);
}

TEST(ResetData, NothingToResetWithoutAnEncoder) {
    TessarelInstanceConfig config;
    auto coder = std::make_unique<BlockCoder>(&config);
    EXPECT_EQ(coder->prepareResetPacket(3, 0.5f, 0.5f, false), BlockCoder::kResetRefused);
    // A refused reset writes nothing: the level of 0.5 would have put 127 here.
    EXPECT_EQ(coder->payload[0], 0);
}

TEST(ResetData, RatesBelowSixtyFourTurnOverAtOne) {
    // 64 is the last of these rates and gives 2^0 = 1; lower ones are held there instead of going
    // to fractions. The smallest int32_t also checks that the arithmetic does not overflow.
    for (int32_t rate : {0, -5, 63, 64, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(legacyTurnoverPoint(rate), 1);
        EXPECT_EQ(stepDivisor(rate), 1.0);
        Rig rig(0, rate);
        ASSERT_EQ(rig.reset(), 41u);
        EXPECT_EQ(rig.coder->legacySymbolCoder.turnoverPoint, 1);
        // Levels doubling from 1 to 65536.
        EXPECT_EQ(rig.coder->legacyEncoder->quality[0].levelCount, 18);
        // 18 levels are more than the 16 that 4 bits can number, so the width is 5.
        EXPECT_EQ(rig.coder->symbolCoder.escapeBits, 5u);
    }
    // Sending is switched off at such rates, but the float codec's reset
    // still runs at its lowest rate.
    Rig rig(3, -5);
    ASSERT_EQ(rig.reset(), 41u);
    EXPECT_EQ(rig.coder->legacySymbolCoder.turnoverPoint, 1);
    // The head carries the rate as set, here the low 16 bits of -5 in two's complement, 0xFFFB,
    // although the codec runs at its lowest rate.
    EXPECT_EQ(rig.coder->payload[2], 0xFF);
    EXPECT_EQ(rig.coder->payload[3], 0xFB);
}

TEST(ResetData, TurnoverPointStaysInRangeAtAnyRate) {
    EXPECT_EQ(legacyTurnoverPoint(2015), 1 << 30);
    EXPECT_EQ(legacyTurnoverPoint(std::numeric_limits<int32_t>::max()), 1 << 30);
    // Powers of two are exact in a double, so equality is safe to ask for. 2015 is the last rate
    // that rounds to an exponent of 30 (2015 / 64 - 1 = 30.48); from 2016 on it would be 31, and
    // 2^31 does not fit int32_t, so the point is held at 2^30.
    for (int32_t rate = 64; rate <= 2015; ++rate)
        ASSERT_EQ(double(legacyTurnoverPoint(rate)), stepDivisor(rate)) << rate;
}

}  // namespace
