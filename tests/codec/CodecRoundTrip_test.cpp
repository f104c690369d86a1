// SPDX-License-Identifier: GPL-3.0-or-later
// The codec end to end: a stand-in for the per-block step encodes minutes of
// synthetic signal while the stream format, the bit rate and the key-frame
// interval change, and the reference decoder, given only what a receiver
// gets (payload bytes and header fields), must rebuild after every block the
// indices and, bit for bit, every reconstructed sample, step, residual
// power, step factor and bucket of the encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/BlockCoder.h"
#include "core/InstanceConfig.h"
#include "tests/codec/decoder/CodecDriver.h"
#include "tests/codec/decoder/ReferenceDecoder.h"

namespace {

using refdec::BlockHeader;
using refdec::CodecDriver;
using refdec::Error;
using refdec::ReferenceDecoder;
using refdec::SyntheticSignal;

// The sanitizer builds run the same schedules compressed in time: shorter
// segments, key-frame intervals and signal stretches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kTimeScale = 0.25;
#else
// Full length. The check of the achieved bit rate runs only when this is exactly 1.0; at 0.25 a
// segment of 12 seconds shrinks to 3, or 282 blocks.
constexpr double kTimeScale = 1.0;
#endif

// Comparing bytes is stricter than == in one way and looser in another: +0 and -0 count as
// different, while two NaNs with the same bits count as equal. It suits plain numbers, not structs
// with padding.
template <typename T>
bool sameBits(const T* a, const T* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

// Only for the failure message. The slot number is the reliable part: std::to_string prints six
// decimals, so two values that differ in their low bits can look the same in the text.
template <typename T>
std::string firstDifference(const T* a, const T* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0)
            return "slot " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "none";
}

template <typename T, int N>
::testing::AssertionResult samePredictiveState(const Encoder<T, N>& e, const refdec::PredictiveState<T>& d,
                                               uint32_t n) {
    using State = refdec::PredictiveState<T>;
    // Channels 0 and 1 use the main length, channel 2 its own shorter or longer one, and slots
    // beyond that length are not compared. Positions are checked before samples, because slots
    // correspond only when both rings write at the same place.
    for (int c = 0; c < 3; ++c) {
        const int length = c < 2 ? State::kMainLength : State::kQuadLength;
        if (e.history[c].writeIndex != d.history[c].writeIndex || e.history[c].count != d.history[c].count)
            return ::testing::AssertionFailure() << "history " << c << " position";
        if (!sameBits(e.history[c].samples, d.history[c].samples, length))
            return ::testing::AssertionFailure()
                   << "history " << c << " " << firstDifference(e.history[c].samples, d.history[c].samples, length);
    }
    for (int c = 0; c < 2; ++c) {
        if (!sameBits(&e.quality[c].residualPower, &d.quality[c].residualPower, 1))
            return ::testing::AssertionFailure() << "residual power " << c << ": " << e.quality[c].residualPower
                                                 << " vs " << d.quality[c].residualPower;
        if (!sameBits(&e.quality[c].stepFactor, &d.quality[c].stepFactor, 1))
            return ::testing::AssertionFailure() << "step factor " << c << ": " << e.quality[c].stepFactor
                                                 << " vs " << d.quality[c].stepFactor;
        // The decoder keeps one tier for the whole stream, while the encoder stores it per
        // channel. Both copies must agree with it. Steps are compared only for the first n
        // samples, those of the block just coded.
        if (e.quality[c].tier != d.tier) return ::testing::AssertionFailure() << "tier " << c;
        if (!sameBits(e.steps[c], d.steps[c], n))
            return ::testing::AssertionFailure() << "steps " << c << " " << firstDifference(e.steps[c], d.steps[c], n);
        // The step floor is compared for the float codec only. With if constexpr the branch is
        // discarded for double, so that instantiation does not need these members.
        if constexpr (std::is_same_v<T, float>) {
            if (!sameBits(&e.channelQuantizers[c]->minStepFactor, &d.minStepFactor[c], 1))
                return ::testing::AssertionFailure() << "step floor " << c;
        }
    }
    if (e.bitBucket != d.bitBucket)
        return ::testing::AssertionFailure() << "bucket " << e.bitBucket << " vs " << d.bitBucket;
    if (e.bitRate != d.bitRate || e.streamFormat != d.streamFormat)
        return ::testing::AssertionFailure() << "rate or format of the last reset";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameLegacyState(const LegacyEncoder& e, const refdec::LegacyState& d, uint32_t n) {
    // Level counts are kept for all three channels, but residual power, step factor and steps are
    // compared for the first two only.
    for (int c = 0; c < 3; ++c) {
        const int length = c < 2 ? kLegacyMainLength : kLegacyQuadLength;
        if (e.history[c].writeIndex != d.history[c].writeIndex)
            return ::testing::AssertionFailure() << "history " << c << " position";
        if (!sameBits(e.history[c].samples, d.history[c].samples, length))
            return ::testing::AssertionFailure()
                   << "history " << c << " " << firstDifference(e.history[c].samples, d.history[c].samples, length);
        if (e.quality[c].levelCount != d.quality[c].levelCount)
            return ::testing::AssertionFailure() << "level count " << c;
    }
    for (int c = 0; c < 2; ++c) {
        if (!sameBits(&e.quality[c].residualPower, &d.quality[c].residualPower, 1) ||
            !sameBits(&e.quality[c].stepFactor, &d.quality[c].stepFactor, 1))
            return ::testing::AssertionFailure() << "quality " << c;
        if (!sameBits(e.steps[c], d.steps[c], n))
            return ::testing::AssertionFailure() << "steps " << c << " " << firstDifference(e.steps[c], d.steps[c], n);
    }
    if (e.bitBucket != d.bitBucket)
        return ::testing::AssertionFailure() << "bucket " << e.bitBucket << " vs " << d.bitBucket;
    if (e.bitRate != d.bitRate) return ::testing::AssertionFailure() << "bit rate";
    return ::testing::AssertionSuccess();
}

// One stretch of the schedule with constant settings. Seconds and the key-frame interval are both
// multiplied by kTimeScale, so their ratio survives in the shortened runs. An interval of 0 makes
// a key frame due at each block.
struct Segment {
    double seconds;
    int32_t format;
    int32_t bitRate;
    float keyFrameInterval;
    // Checks the achieved rate over the segment's second half, with the
    // silent and mono stretches off; 0 skips.
    int32_t expectedRate = 0;
};

// Counts what a run went through, so that a test can show its schedule reached the intended paths.
// Blocks that the encoder dropped are not part of the block count, as they never reach the
// decoder.
struct RoundTripStats {
    uint64_t blocks = 0;
    uint64_t resets = 0;
    uint64_t dropped = 0;
    uint64_t differenceBlocks = 0;
    uint64_t quadratureSilentBlocks = 0;
    uint64_t escapedIndices = 0;
};

bool doubleCodecFormat(int32_t format) {
    return format == 1 || format == 2;
}

// Driver, signal and decoder live through the whole schedule, so each segment starts from the
// state the last one left. The function returns void because ASSERT leaves it with a plain return.
// After such a failure the driver's totals are not added to the stats.
void runRoundTrip(const std::vector<Segment>& schedule, uint32_t seed, RoundTripStats& stats) {
    TessarelInstanceConfig config;
    CodecDriver driver(config, seed);
    SyntheticSignal signal(seed);
    signal.timeScale = kTimeScale;
    auto decoder = std::make_unique<ReferenceDecoder>();
    // No real format, so the first segment does not count as a change within the double codec.
    int32_t previousFormat = -1;
    for (size_t s = 0; s < schedule.size(); ++s) {
        const Segment& segment = schedule[s];
        SCOPED_TRACE("segment " + std::to_string(s) + ", format " + std::to_string(segment.format) + " at " +
                     std::to_string(segment.bitRate) + " kbit/s");
        // Read before the new rate is written to the settings, to check later that a block without
        // a reset still uses the old one.
        const int32_t rateInForce = driver.coder->bitRate;
        config.streamSettings.bitRate = segment.bitRate;
        driver.keyFrameInterval = segment.keyFrameInterval * float(kTimeScale);
        signal.stretches = segment.expectedRate == 0;
        // Kept only to compare addresses. It is not dereferenced, since the encoder may be
        // replaced during the segment.
        const Encoder<double, 0>* doubleBefore = driver.coder->doubleEncoder.get();
        // A block lasts 10.625 ms, so 12 seconds give 1129 blocks, with the fraction cut off.
        const int blocks = int(segment.seconds * kTimeScale / 0.010625);
        for (int b = 0; b < blocks; ++b) {
            // Restarting halfway leaves the adaptation to the new rate out of the measurement.
            if (b == blocks / 2) decoder->restartRateMeasure();
            // Worked out before driver.step, so it describes the counter the step starts from. If
            // a key frame falls due on the first block of a segment, a reset there is legitimate
            // and the check for none is skipped.
            const bool keyFrameDue = driver.samplesSinceReset + refdec::kBlockFrames >
                                     uint32_t(float(refdec::kInputRate) * driver.keyFrameInterval);
            CodecDriver::Sent sent;
            // A false return means there is no block to deliver. The decoder is not called, and
            // the first-block checks are skipped as well.
            if (!driver.step(signal, segment.format, sent)) continue;
            const BlockCoder& coder = *driver.coder;
            if (b == 0 && !sent.header.reset) {
                // A change of rate waits for the next reset.
                EXPECT_EQ(coder.bitRate, rateInForce);
                // Formats 1 and 2 share their encoder: no new one, no reset.
                if (doubleCodecFormat(segment.format) && doubleCodecFormat(previousFormat)) {
                    EXPECT_EQ(coder.doubleEncoder.get(), doubleBefore);
                }
            }
            if (b == 0 && doubleCodecFormat(segment.format) && doubleCodecFormat(previousFormat) && !keyFrameDue) {
                EXPECT_FALSE(sent.header.reset);
            }
            // ASSERT ends the run at the first error: both sides adapt from past blocks, so after
            // one mismatch the later ones would fail too and hide the cause.
            const Error error = decoder->decodeBlock(sent.header, sent.payload, sent.length, refdec::kBlockSamples);
            ASSERT_EQ(error, Error::None) << refdec::describe(error) << " at block " << b;
            ++stats.blocks;
            ASSERT_EQ(coder.bitRate, decoder->lastReset().bitRate);
            for (int c = 0; c < 3; ++c) {
                const int32_t* coded = driver.codedIndices[c];
                // When channel 2 is flagged silent, the decoder has to fill in zeros, whatever the
                // driver's index buffer holds.
                const std::vector<int32_t> expected = sent.quadratureSilent && c == 2
                                                          ? std::vector<int32_t>(refdec::kBlockSamples, 0)
                                                          : std::vector<int32_t>(coded, coded + refdec::kBlockSamples);
                ASSERT_EQ(decoder->indices[c], expected) << "channel " << c << " at block " << b;
                // The comparison adds 0 or 1: an index of 254 is not counted, 255 and -255 are.
                for (int32_t index : expected) stats.escapedIndices += std::abs(index) >= 255;
            }
            if (segment.format == 0) {
                // The kind is checked before the state, since only the state of the active decoder
                // is meaningful.
                ASSERT_EQ(decoder->kind(), ReferenceDecoder::Kind::Legacy);
                ASSERT_TRUE(sameLegacyState(*coder.legacyEncoder, decoder->legacyState(), refdec::kBlockSamples))
                    << "block " << b;
            } else if (segment.format == 3) {
                ASSERT_EQ(decoder->kind(), ReferenceDecoder::Kind::Float);
                ASSERT_TRUE(samePredictiveState(*coder.floatEncoder, decoder->floatState(), refdec::kBlockSamples))
                    << "block " << b;
            } else {
                ASSERT_EQ(decoder->kind(), ReferenceDecoder::Kind::Double);
                ASSERT_TRUE(samePredictiveState(*coder.doubleEncoder, decoder->doubleState(), refdec::kBlockSamples))
                    << "block " << b;
            }
        }
        // The shortened runs end before the rate has settled.
        if (segment.expectedRate > 0 && kTimeScale == 1.0) {
            // The tolerance is 3 percent either way: a target of 320 accepts 310.4 to 329.6.
            EXPECT_NEAR(decoder->achievedBitRate(), segment.expectedRate, 0.03 * segment.expectedRate);
        }
        previousFormat = segment.format;
    }
    // The driver counts over its whole life, so its totals are added once, after the last segment.
    stats.resets += driver.resetBlocks;
    stats.dropped += driver.dropped;
    stats.differenceBlocks += driver.differenceBlocks;
    stats.quadratureSilentBlocks += driver.quadratureSilentBlocks;
}

// Every path of the packer is taken: both variants, silent and coded
// channel 2, escapes.
void expectCoverage(const RoundTripStats& stats) {
    // The bounds on both sides matter: a count of zero, or one equal to all blocks, would mean
    // that one of the two variants was never coded.
    EXPECT_GT(stats.resets, 2u);
    EXPECT_GT(stats.differenceBlocks, 0u);
    EXPECT_LT(stats.differenceBlocks, stats.blocks);
    EXPECT_GT(stats.quadratureSilentBlocks, 0u);
    EXPECT_LT(stats.quadratureSilentBlocks, stats.blocks);
}

TEST(CodecRoundTrip, FloatCodecAcrossBitRates) {
    RoundTripStats stats;
    // Segments with an expected rate run without silent and mono stretches. The ones at 360 and
    // 640 turn them on, and the last one also has a key frame due at each block.
    runRoundTrip({{12, 3, 320, 5.0f, 320},
                  {12, 3, 800, 5.0f, 800},
                  {12, 3, 1000, 2.0f, 1000},
                  {10, 3, 360, 5.0f},
                  {8, 3, 500, 0.5f, 500},
                  {3, 3, 640, 0.0f}},
                 11, stats);
    expectCoverage(stats);
    EXPECT_GT(stats.escapedIndices, 0u);
}

TEST(CodecRoundTrip, DoubleCodecAcrossFormatsOneAndTwo) {
    RoundTripStats stats;
    // The format alternates between 1 and 2 at all four boundaries, so each of them tests that the
    // encoder is kept while the rate changes as well.
    runRoundTrip({{8, 1, 320, 5.0f, 320},
                  {5, 2, 576, 5.0f},
                  {8, 1, 576, 1.0f, 576},
                  {4, 2, 800, 5.0f},
                  {5, 1, 1000, 5.0f}},
                 12, stats);
    expectCoverage(stats);
    EXPECT_GT(stats.escapedIndices, 0u);
}

TEST(CodecRoundTrip, LegacyCodec) {
    RoundTripStats stats;
    // Escapes are not asked for here, unlike in the other two codec tests.
    runRoundTrip({{12, 0, 320, 5.0f, 320},
                  {10, 0, 400, 5.0f, 400},
                  {6, 0, 300, 0.0f},
                  {10, 0, 360, 1.0f, 360},
                  {8, 0, 340, 5.0f}},
                 13, stats);
    expectCoverage(stats);
}

TEST(CodecRoundTrip, FormatChangesAndARefusedRate) {
    RoundTripStats stats;
    // The refused segment lasts 7 seconds, longer than the key-frame interval of 5, so a reset is
    // bound to fall inside it and the drops really begin.
    runRoundTrip({{4, 1, 320, 5.0f},
                  {4, 2, 400, 5.0f},
                  {4, 1, 500, 5.0f},
                  {4, 3, 640, 5.0f},
                  {4, 0, 340, 5.0f},
                  // Too fast for format 0: blocks are dropped from the next
                  // reset on, and the stream resumes at an offered rate.
                  {7, 0, 448, 5.0f},
                  {4, 0, 320, 5.0f},
                  {4, 2, 700, 5.0f},
                  {4, 3, 320, 0.0f}},
                 14, stats);
    expectCoverage(stats);
    // Without this the test could pass although the refused rate never took effect.
    EXPECT_GT(stats.dropped, 0u);
}

}  // namespace
