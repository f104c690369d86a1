// SPDX-License-Identifier: GPL-3.0-or-later
// The audio source end to end: minutes of generated frames go in through
// writeFrames while format, bit rate and key-frame interval change; the
// reference decoder, given only the captured payloads and header flags,
// rebuilds every reconstructed sample and the adaptation state bit for bit,
// and the pilot phase and RDS field read back as the step wrote them. The
// achieved bit rate settles at the configured one.
#include "pipeline/AudioSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/codec/decoder/ReferenceDecoder.h"
#include "tests/pipeline/AudioSourceTestSupport.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

namespace {

using refdec::ReferenceDecoder;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// One test runs encoder and decoder in step: it writes 2040 frames into the source, runs a single
// block by hand, decodes the captured payload and at once compares both sides with sameState. The
// segment table changes the configuration between blocks while source, decoder, generator and
// second RDS encoder carry on, so a mismatch would spoil what follows and ends the test. These
// constants shorten the run and turn off the rate check in sanitizer builds.
constexpr double kTimeScale = 0.15;
constexpr bool kCheckRate = false;
#else
constexpr double kTimeScale = 0.6;
constexpr bool kCheckRate = true;
#endif

// Compares bytes, so 0.0 and -0.0 differ and identical NaNs match, unlike ==. n counts elements,
// not bytes.
template <typename T>
bool sameBits(const T* a, const T* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

template <typename T, int N>
::testing::AssertionResult sameState(const Encoder<T, N>& e, const refdec::PredictiveState<T>& d) {
    using State = refdec::PredictiveState<T>;
    // Samples are compared in storage order, not from oldest to newest, so both sides must also
    // agree on the write index.
    for (int c = 0; c < 3; ++c) {
        const int length = c < 2 ? State::kMainLength : State::kQuadLength;
        if (e.history[c].writeIndex != d.history[c].writeIndex || !sameBits(e.history[c].samples, d.history[c].samples, length))
            return ::testing::AssertionFailure() << "reconstruction of channel " << c;
    }
    for (int c = 0; c < 2; ++c)
        if (!sameBits(&e.quality[c].stepFactor, &d.quality[c].stepFactor, 1) ||
            !sameBits(&e.quality[c].residualPower, &d.quality[c].residualPower, 1))
            return ::testing::AssertionFailure() << "adaptation of channel " << c;
    if (e.bitBucket != d.bitBucket) return ::testing::AssertionFailure() << "bucket";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameState(const LegacyEncoder& e, const refdec::LegacyState& d) {
    for (int c = 0; c < 3; ++c) {
        const int length = c < 2 ? kLegacyMainLength : kLegacyQuadLength;
        if (e.history[c].writeIndex != d.history[c].writeIndex || !sameBits(e.history[c].samples, d.history[c].samples, length))
            return ::testing::AssertionFailure() << "reconstruction of channel " << c;
    }
    for (int c = 0; c < 2; ++c)
        if (!sameBits(&e.quality[c].stepFactor, &d.quality[c].stepFactor, 1) ||
            !sameBits(&e.quality[c].residualPower, &d.quality[c].residualPower, 1))
            return ::testing::AssertionFailure() << "adaptation of channel " << c;
    if (e.bitBucket != d.bitBucket) return ::testing::AssertionFailure() << "bucket";
    return ::testing::AssertionSuccess();
}

struct Segment {
    double seconds;
    int32_t format;
    int32_t bitRate;
    float keyFrameInterval;
    bool checkRate;  // over the segment's second half
};

TEST(AudioSourceRoundTrip, DecoderRebuildsEveryBlockAndTheRateSettles) {
    TessarelInstanceConfig config;
    testsupport::CapturingSender sender;
    // No encode thread runs here, so the configuration can change between blocks without a race,
    // and runBlock decides when a block is encoded.
    pipelinetest::TestAudioSource source(config, sender);
    testsupport::MpxGeneratorSettings settings;
    settings.quadratureAmplitude = 0.03;
    settings.rdsAmplitude = 0.05;
    settings.noiseAmplitude = 0.01;
    testsupport::MpxGenerator generator(settings);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    RdsEncoder rds(&config);  // the field the step must have written
    uint8_t field[300];
    ReferenceDecoder decoder;

    // The first two rows share format 3 and the two format 0 rows are adjacent, so those steps
    // change the bit rate within a format; the other steps switch format.
    const Segment segments[] = {
        {20, 3, 320, 5.0f, true},  {20, 3, 1000, 5.0f, true}, {15, 1, 450, 5.0f, true},
        {10, 2, 576, 0.5f, true},  {20, 0, 300, 5.0f, true},  {10, 0, 400, 0.2f, true},
        {8, 2, 320, 1.0f, false},  {6, 3, 700, 0.1f, false},  {6, 1, 500, 2.0f, false},
    };
    uint64_t blocks = 0;
    for (const Segment& segment : segments) {
        config.streamSettings.streamFormat = segment.format;
        config.streamSettings.bitRate = segment.bitRate;
        config.streamSettings.keyFrameInterval = segment.keyFrameInterval;
        // 192000 frames a second in blocks of 2040, rounded down: 20 seconds at scale 0.6 give
        // 1129 blocks, at 0.15 they give 282.
        const int count = int(segment.seconds * kTimeScale * 192000 / 2040);
        for (int b = 0; b < count; ++b, ++blocks) {
            // With 1129 blocks the measure restarts before block 564, which leaves the settling
            // after a change out of the result.
            if (segment.checkRate && b == count / 2) decoder.restartRateMeasure();
            std::vector<MpxFrame> frames = generator.frames(2040);
            for (MpxFrame& f : frames) {
                f.left += noise(rng);
                f.right += noise(rng);
            }
            ASSERT_TRUE(source.writeFrames(frames.data(), 2040));
            const size_t before = sender.size();
            source.runBlock();
            ASSERT_EQ(sender.size(), before + 1) << "block " << blocks;
            const auto sent = sender.last();

            refdec::BlockHeader h;
            h.streamFormat = sent.header.streamFormat;
            h.reset = sent.header.reset;
            h.difference = sent.header.differenceCoded;
            h.channel2Absent = sent.header.channel2Absent;
            h.stampPresent = sent.header.stampPresent;
            // The decoder gets the peak as one bit: 0.98 gives true, 1.0 gives false.
            h.peakFlag = sent.header.peak < 0.9995f;
            ASSERT_EQ(h.streamFormat, segment.format);
            ASSERT_EQ(decoder.decodeBlock(h, sent.payload.data(), sent.payload.size(), 408), refdec::Error::None)
                << "block " << blocks;
            // Compared before the next block changes either side. Format 0 uses the legacy coder,
            // 3 the float one, 1 and 2 the double one.
            if (segment.format == 0)
                ASSERT_TRUE(sameState(*source.coder.legacyEncoder, decoder.legacyState())) << "block " << blocks;
            else if (segment.format == 3)
                ASSERT_TRUE(sameState(*source.coder.floatEncoder, decoder.floatState())) << "block " << blocks;
            else
                ASSERT_TRUE(sameState(*source.coder.doubleEncoder, decoder.doubleState())) << "block " << blocks;

            // Pilot phase and RDS field, read back.
            const uint32_t r = h.reset ? 41 : 0;
            // The last frame's phase as 16 bits, high byte first: 0.25 gives 0x4000, so bytes 0x40
            // and 0x00. The mask turns a phase of 1.0 into 0. In a reset block the field starts 41
            // bytes in.
            const uint32_t phase = uint32_t(frames.back().pilotPhase * 65536.0f) & 0xFFFF;
            ASSERT_EQ(sent.payload[r], phase >> 8);
            ASSERT_EQ(sent.payload[r + 1], phase & 0xFF);
            rds.setPhaseIncrement(rds.bitRate() / 192000.0f);
            // Called once per block on the same frames the source got, so this encoder stays in
            // step with the source's RDS output.
            const uint32_t d = uint32_t(rds.encodeRds(frames.data(), 2040, field));
            ASSERT_EQ(refdec::rdsFieldLength(sent.payload[r + 2]), d);
            ASSERT_EQ(std::memcmp(sent.payload.data() + r + 2, field, d), 0) << "RDS field, block " << blocks;
            if (h.reset) {
                ASSERT_EQ(decoder.lastReset().bitRate, segment.bitRate);
            }
        }
        // The tolerance is 3 percent, so 9.6 at 320 and 30 at 1000. A miss is reported but lets
        // the remaining segments run.
        if (segment.checkRate && kCheckRate) {
            EXPECT_NEAR(decoder.achievedBitRate(), segment.bitRate, 0.03 * segment.bitRate)
                << "format " << segment.format << " at " << segment.bitRate << " kbit/s";
        }
        // The count may restart here because before is read anew for each block.
        sender.clear();
    }
}

}  // namespace
