// SPDX-License-Identifier: GPL-3.0-or-later
// The per-block step, run by the test in place of the encode thread: reset
// cadence, encoder choice, GPS stamps, payload layout, header values, and
// what bad input and refused resets do.
#include "pipeline/AudioSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/codec/decoder/ReferenceDecoder.h"
#include "tests/pipeline/AudioSourceTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

namespace {

using testsupport::LogCapture;
using pipelinetest::TestAudioSource;
using testsupport::CapturingSender;
using testsupport::MpxGenerator;
using testsupport::MpxGeneratorSettings;
using testsupport::StandInPulseSync;
using PulseCall = StandInPulseSync::CallKind;

// Tests fill in config, call build(), then call block() once per wanted datagram. The step runs on
// the test's own thread, so settings may be changed between two blocks without any
// synchronisation, and the header of the latest datagram can be read as soon as block() returns.
class BlockStep : public ::testing::Test {
protected:
    void build(int32_t inputRate = 192000) {
        config.inputSampleRate = inputRate;
        generator = std::make_unique<MpxGenerator>(settings(inputRate));
        auto stand = std::make_unique<StandInPulseSync>();
        pulse = stand.get();
        source = std::make_unique<TestAudioSource>(config, sender, std::move(stand));
    }
    // The quadrature amplitude is small but above zero, so the second channel counts as present
    // until a test silences it through edit.
    MpxGeneratorSettings settings(int32_t inputRate) {
        MpxGeneratorSettings s;
        s.sampleRate = inputRate;
        s.quadratureAmplitude = 0.05;
        s.noiseAmplitude = 0.001;
        return s;
    }
    // Generates one block into the ring and runs the step; true when a datagram left.
    bool block() {
        // The frame count comes from the source, not from a constant, because it depends on the
        // input rate: the step has to find one whole block in the ring, or it sends nothing.
        std::vector<MpxFrame> frames = generator->frames(source->blockFrameCount());
        // Runs between generation and the ring, so whatever the hook writes is what the step
        // reads. An unset hook is skipped, since calling an empty std::function would throw.
        if (edit) edit(frames);
        source->putFrames(frames.data(), uint32_t(frames.size()));
        // A dropped block shows only in the sender's count, so success is judged by comparing the
        // count before and after the step.
        const size_t before = sender.size();
        source->runBlock();
        return sender.size() > before;
    }
    CapturingSender::Block last() const { return sender.last(); }

    // The order of these members matters. They are destroyed from the bottom up, so source goes
    // first, while the config and sender it was given still exist; log, which is built from
    // config, also goes before it.
    TessarelInstanceConfig config;
    LogCapture log{config};
    CapturingSender sender;
    // Borrowed from source and null until build() has run.
    StandInPulseSync* pulse = nullptr;
    std::unique_ptr<MpxGenerator> generator;
    std::unique_ptr<TestAudioSource> source;
    // Lambdas stored here may capture a test's locals by reference, so block() must not be called
    // once those locals are gone.
    std::function<void(std::vector<MpxFrame>&)> edit;
};

// The limit in samples is interval times 192000, and a block resets when the counter with that
// block added is above the limit. For 5.0 the limit is 960000: block 470 brings the counter to
// 958800, and block 471 would make it 960840, so that one resets.
struct CadenceCase {
    float interval;
    int blocks;
    int period;  // blocks from one reset block to the next; 0: only the first block
};

class ResetCadence : public BlockStep, public ::testing::WithParamInterface<CadenceCase> {};

// The block counts are twice the period plus one, 943 for 471 and 203 for 101, so the last block
// run is the second periodic reset and a cadence that drifts after the first one is caught. The
// cases without a period run 40 blocks and expect no reset after block 0.
TEST_P(ResetCadence, ResetBlocksComeAtTheKeyFrameInterval) {
    const CadenceCase c = GetParam();
    config.streamSettings.keyFrameInterval = c.interval;
    config.streamSettings.streamFormat = 1;
    build();
    for (int i = 0; i < c.blocks; ++i) {
        ASSERT_TRUE(block());
        const bool expected = i == 0 || (c.period > 0 && i % c.period == 0);
        ASSERT_EQ(last().header.reset, expected) << "block " << i;
        if (!expected) {
            // The reset block's own samples are not counted: the first block after it leaves 2040,
            // the second 4080. With period 0 the count simply runs on from block 0.
            ASSERT_EQ(source->samplesSinceReset, uint32_t(2040 * (c.period ? i % c.period : i)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, ResetCadence,
    ::testing::Values(CadenceCase{5.0f, 943, 471},  // 2040 x 471 > 960000, 2040 x 470 is not
                      CadenceCase{1.0625f, 203, 101},  // the counter meets 204000 exactly and does not reset
                      CadenceCase{0.0f, 5, 1}, CadenceCase{-3.0f, 5, 1},
                      CadenceCase{std::numeric_limits<float>::quiet_NaN(), 5, 1},
                      CadenceCase{std::numeric_limits<float>::infinity(), 40, 0}, CadenceCase{1e30f, 40, 0}));

// The reset column is true exactly where the change moves to another encoder object. Formats 1 and
// 2 use the same one, so going between them continues the stream without a reset.
struct SwitchCase {
    int32_t from;
    int32_t to;
    bool reset;
};

class FormatSwitch : public BlockStep, public ::testing::WithParamInterface<SwitchCase> {};

// Three blocks carry the stream past its initial reset, so a reset flag on the fourth can be put
// down to the format change.
TEST_P(FormatSwitch, EncoderKindAndResetFollowTheFormat) {
    const SwitchCase c = GetParam();
    config.streamSettings.bitRate = 350;  // inside every format's range
    config.streamSettings.streamFormat = c.from;
    build();
    // Format 3's predictor breaks down on a pure 1500 Hz tone now and then
    // and asks for a reset of its own; on 1000 Hz it did not in 118 resets.
    MpxGeneratorSettings tones = settings(192000);
    tones.rightFrequency = 1000.0;
    // Replaces the generator made by build() before any block has run, so the whole stream carries
    // the changed tone.
    generator = std::make_unique<MpxGenerator>(tones);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(block());
    // A weak pointer watches the encoder without keeping it alive. A shared one would hold the
    // object itself, and the expiry test below would fail even after the source had let go of it.
    std::weak_ptr<Encoder<double, 0>> oldDouble = source->coder.doubleEncoder;
    config.streamSettings.streamFormat = c.to;
    ASSERT_TRUE(block());
    EXPECT_EQ(last().header.streamFormat, c.to);
    EXPECT_EQ(last().header.reset, c.reset);
    EXPECT_EQ(bool(source->coder.legacyEncoder), c.to == 0);
    EXPECT_EQ(bool(source->coder.doubleEncoder), c.to == 1 || c.to == 2);
    EXPECT_EQ(bool(source->coder.floatEncoder), c.to == 3);
    // Between formats 1 and 2 the very same object must still be in place, as a rebuilt encoder
    // would have lost its history without telling the receiver to reset. Going from 1 to 3, the
    // old object must be gone, so nothing else may still hold it.
    if (c.from != 0 && c.from != 3 && c.to != 0 && c.to != 3)
        EXPECT_EQ(oldDouble.lock(), source->coder.doubleEncoder) << "formats 1 and 2 share one encoder";
    else
        EXPECT_TRUE(oldDouble.expired());
    // The reset belongs to the switching block alone; the one after it continues normally.
    ASSERT_TRUE(block());
    EXPECT_FALSE(last().header.reset);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatSwitch,
                         ::testing::Values(SwitchCase{1, 2, false}, SwitchCase{2, 1, false}, SwitchCase{1, 3, true},
                                           SwitchCase{3, 0, true}, SwitchCase{0, 2, true}, SwitchCase{3, 3, false}));

// The encoder is built by the first step, not by the constructor. That same step also uses up the
// pending reset request, which is why the counter reads 0 afterwards.
TEST_F(BlockStep, FirstBlockBuildsTheEncoderAndCarriesResetData) {
    config.streamSettings.streamFormat = 3;
    build();
    EXPECT_FALSE(source->coder.floatEncoder);
    ASSERT_TRUE(block());
    EXPECT_TRUE(source->coder.floatEncoder);
    EXPECT_TRUE(last().header.reset);
    EXPECT_EQ(source->resetRequested.load(), 0);
}

// The test walks through off, on with a restart pending, running, and off again. The call list is
// cleared between phases so that each expectation covers its own blocks.
TEST_F(BlockStep, GpsStartsRestartsAndStopsThePulseSynchronisation) {
    build();
    config.streamSettings.gpsEnabled = false;
    config.streamSettings.gpsRestart = true;
    ASSERT_TRUE(block());
    EXPECT_TRUE(pulse->calls().empty());
    EXPECT_TRUE(config.streamSettings.gpsRestart.load()) << "a restart asked for while off waits";
    EXPECT_FALSE(last().header.stampPresent);

    config.streamSettings.gpsEnabled = true;
    // The average is filled before the block on purpose: the rate of 0.0 passed to Run below then
    // shows that the restart cleared it first, not that it had been empty all along.
    pipelinetest::feedMeasuredRate(source->inputRateSmoother, 192010.0, 30);
    ASSERT_TRUE(block());
    auto calls = pulse->calls();
    // One block makes all three calls, and their order counts: the synchronisation is started,
    // then reset, and only then given the block's 2040 frames.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, PulseCall::Start);
    EXPECT_EQ(calls[1].kind, PulseCall::Reset);
    EXPECT_EQ(calls[2].kind, PulseCall::Run);
    EXPECT_EQ(calls[2].frames, 2040u);
    EXPECT_EQ(calls[2].rate, 0.0);
    EXPECT_FALSE(config.streamSettings.gpsRestart.load());
    EXPECT_EQ(source->inputRateSmoother.value(), 0.0) << "the average restarts with the synchronisation";

    // The callback carries out the restart, then the average fills again.
    pipelinetest::feedMeasuredRate(source->inputRateSmoother, 192010.0, 20);
    // From here the list holds calls of the next block alone, so a second Start or Reset would
    // show up as an extra entry.
    pulse->clearCalls();
    ASSERT_TRUE(block());
    calls = pulse->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, PulseCall::Run);
    // Stage 1 starts from the nominal rate with full weight: the average moves slowly.
    EXPECT_GT(calls[0].rate, 192000.0);
    EXPECT_LT(calls[0].rate, 192010.0);

    // Two blocks run with GPS off but a single Stop is expected: it belongs to the change from on
    // to off, not to the off state.
    pulse->clearCalls();
    config.streamSettings.gpsEnabled = false;
    ASSERT_TRUE(block());
    ASSERT_TRUE(block());
    calls = pulse->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, PulseCall::Stop);
}

// The expected position is the input position times 192000 over the input rate: 510 at 96000
// becomes 1020, 100 at 48000 becomes 400, and 441 at 44100 becomes 1920. The block length differs
// as well, as 44100 gives 2037 samples where the other rates give 2040.
struct StampCase {
    int32_t inputRate;
    float position;  // input frames
    float expected;  // 192 kHz samples
    uint32_t sampleCount;
};

class ScriptedStamp : public BlockStep, public ::testing::WithParamInterface<StampCase> {};

// The stamp is scripted between two unstamped blocks, so the test also shows that it is used up by
// one block and does not stick to the next header.
TEST_P(ScriptedStamp, PositionIsGivenIn192kHzSamples) {
    const StampCase c = GetParam();
    config.streamSettings.streamFormat = 2;
    config.streamSettings.gpsEnabled = true;
    build(c.inputRate);
    ASSERT_TRUE(block());
    EXPECT_FALSE(last().header.stampPresent);
    EXPECT_EQ(last().header.sampleCount, c.sampleCount);
    pulse->scriptStamp(c.position, 43210);
    ASSERT_TRUE(block());
    EXPECT_TRUE(last().header.stampPresent);
    // Compared without a tolerance, so the conversion has to come out exact for all the listed
    // rates, including the uneven ratio of 44100.
    EXPECT_EQ(last().header.stampPosition, c.expected);
    EXPECT_EQ(last().header.stampCode, 43210);
    ASSERT_TRUE(block());
    EXPECT_FALSE(last().header.stampPresent);
}

INSTANTIATE_TEST_SUITE_P(Rates, ScriptedStamp,
                         ::testing::Values(StampCase{192000, 1020.0f, 1020.0f, 2040},
                                           StampCase{96000, 510.0f, 1020.0f, 2040},
                                           StampCase{48000, 100.0f, 400.0f, 2040},
                                           StampCase{44100, 441.0f, 1920.0f, 2037}));

// The two bytes are the fraction of the phase times 65536, high byte first. 0.25 gives 16384, or
// 0x4000; -0.25 wraps to 0.75, which is 49152, or 0xC000; 5.5 keeps its half, 0x8000. 0.9999999 is
// cut off to 0xFFFF instead of rounding up to zero. The tiny negative phase wraps to 1.0 in float
// precision and so ends at 0. NaN gives zero as well, while infinity is pinned to 0xFF00.
struct PhaseCase {
    float phase;
    uint8_t high;
    uint8_t low;
};

class PilotPhase : public BlockStep, public ::testing::WithParamInterface<PhaseCase> {};

// Two blocks cover both payload layouts. With reset data the phase sits at bytes 41 and 42 and the
// RDS field starts at 43; without it the phase is at 0 and 1 and the field starts at 2.
TEST_P(PilotPhase, LastFramesPhaseFollowsTheResetDataAndPrecedesTheRdsField) {
    const PhaseCase c = GetParam();
    build();
    // Changes just the last frame, so a step that took the phase from another frame of the block
    // would give different bytes.
    edit = [&](std::vector<MpxFrame>& frames) { frames.back().pilotPhase = c.phase; };
    RdsEncoder reference(&config);  // fed the same frames, for the field that must follow
    uint8_t field[300];
    for (int i = 0; i < 2; ++i) {
        std::vector<MpxFrame> frames = generator->frames(2040);
        // The hook is called by hand because this loop bypasses block(): the very frames put into
        // the ring are needed again for the reference encoder.
        edit(frames);
        source->putFrames(frames.data(), 2040);
        source->runBlock();
        // Set for each block before encoding, as the reference has to advance by the RDS bit rate
        // per 192 kHz sample to stay in step with the source's own encoder.
        reference.setPhaseIncrement(reference.bitRate() / 192000.0f);
        const uint32_t d = uint32_t(reference.encodeRds(frames.data(), 2040, field));
        const CapturingSender::Block b = last();
        const uint32_t r = b.header.reset ? 41 : 0;
        EXPECT_EQ(r, i == 0 ? 41u : 0u);
        // Has to be an ASSERT: the lines below index the payload and compare d bytes of it, which
        // would read past the end of a shorter one.
        ASSERT_GE(b.payload.size(), r + 2 + d);
        EXPECT_EQ(b.payload[r], c.high) << "block " << i;
        EXPECT_EQ(b.payload[r + 1], c.low) << "block " << i;
        EXPECT_EQ(std::memcmp(b.payload.data() + r + 2, field, d), 0) << "RDS field at " << r + 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, PilotPhase,
                         ::testing::Values(PhaseCase{0.25f, 0x40, 0x00}, PhaseCase{-0.25f, 0xC0, 0x00},
                                           PhaseCase{-0.000000001f, 0x00, 0x00},
                                           PhaseCase{0.9999999f, 0xFF, 0xFF},
                                           PhaseCase{std::numeric_limits<float>::quiet_NaN(), 0x00, 0x00},
                                           PhaseCase{-7.0f, 0x00, 0x00}, PhaseCase{5.5f, 0x80, 0x00},
                                           PhaseCase{std::numeric_limits<float>::infinity(), 0xFF, 0x00}));

// Just the third block of each run is checked, so the test does not pin how many blocks the flag
// needs to follow the input.
TEST_F(BlockStep, SilentQuadratureChannelSetsTheAbsentFlag) {
    config.streamSettings.streamFormat = 3;
    build();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(block());
    EXPECT_FALSE(last().header.channel2Absent);
    edit = [](std::vector<MpxFrame>& frames) {
        for (MpxFrame& f : frames) f.quadrature = 0.0f;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(block());
    EXPECT_TRUE(last().header.channel2Absent);
}

TEST_F(BlockStep, ShortReadSendsNothingAndKeepsTheCounter) {
    build();
    ASSERT_TRUE(block());
    ASSERT_TRUE(block());
    // Taken after two complete blocks, the counter and the datagram count form the baseline that
    // both short reads must leave untouched.
    const uint32_t counted = source->samplesSinceReset;
    const size_t sent = sender.size();
    // The earlier blocks used up all they were given, which is the 0 in the expected log line; the
    // 1000 frames that follow are still fewer than the 2040 needed.
    source->runBlock();  // empty ring
    std::vector<MpxFrame> part = generator->frames(1000);
    source->putFrames(part.data(), 1000);
    source->runBlock();
    EXPECT_EQ(sender.size(), sent);
    EXPECT_EQ(source->samplesSinceReset, counted);
    const auto lines = log.flush();
    // The line can repeat per block: the second short read in the same second is only counted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         testsupport::RecordedLine{TessarelLogger::LevelWarning, "Not enough audio data to send: 0 2040"}),
              1);
}

TEST_F(BlockStep, HeaderCarriesPeakSourceAndLengths) {
    build();
    // A negative sample shows that the peak is taken from the magnitude. The check below is a
    // lower bound because the generated signal may itself reach higher.
    edit = [](std::vector<MpxFrame>& frames) { frames[17].raw = -0.75f; };
    source->soundcardSource = true;
    ASSERT_TRUE(block());
    const CapturingSender::Block b = last();
    EXPECT_GE(b.header.peak, 0.75f);
    EXPECT_TRUE(b.header.soundcardSource);
    // The header's length depends on its contents, so it is worked out from this very header
    // before the payload is added.
    EXPECT_EQ(b.size, testsupport::datagramHeaderBytes(b.header) + b.header.payloadLength);
    EXPECT_EQ(b.header.sampleCount, 2040u);
}

TEST_F(BlockStep, RdsLevelFromTheBandsPower) {
    build();
    MpxGeneratorSettings s = settings(192000);
    s.rdsAmplitude = 0.3;  // far above the level that saturates
    generator = std::make_unique<MpxGenerator>(s);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(block());
    // Exact equality is meant: the level is limited to 1.0, so any overshoot would fail as much as
    // a level still on its way up.
    EXPECT_EQ(source->rdsLevel.load(), 1.0f);
}

// Bad samples never crash the step and never reach the codec as such: the
// blocks still decode.
TEST_F(BlockStep, NonFiniteAndHugeSamplesStillGiveDecodableBlocks) {
    config.streamSettings.streamFormat = 3;
    build();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    // Lives outside the hook so that the pattern runs on from block to block. A block of 2040
    // frames has 292 bad ones, two more than a multiple of five, so the next block starts two
    // values further on and the same position meets different values.
    int k = 0;
    edit = [&](std::vector<MpxFrame>& frames) {
        for (size_t i = 0; i < frames.size(); i += 7) {
            const float x = bad[k++ % 5];
            // k has already moved on here, so one frame mixes three different values. The very
            // first gets NaN, minus infinity and 1e30.
            frames[i] = {x, bad[(k + 1) % 5], x, x, bad[(k + 2) % 5], x};
        }
    };
    // One decoder follows the whole stream, format switches included. It has to see the blocks in
    // order and without gaps, since those without reset data build on what came before.
    refdec::ReferenceDecoder decoder;
    for (int format : {3, 0, 1}) {
        config.streamSettings.streamFormat = format;
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(block());
            const CapturingSender::Block b = last();
            refdec::BlockHeader h;
            h.streamFormat = b.header.streamFormat;
            h.reset = b.header.reset;
            h.difference = b.header.differenceCoded;
            h.channel2Absent = b.header.channel2Absent;
            h.stampPresent = b.header.stampPresent;
            h.peakFlag = b.header.peak < 0.9995f;
            ASSERT_EQ(decoder.decodeBlock(h, b.payload.data(), b.payload.size(), 408), refdec::Error::None)
                << "format " << format << " block " << i;
        }
        // A NaN that got into a running sum would never leave it, so the level is checked again
        // after the blocks of each format.
        EXPECT_TRUE(std::isfinite(source->rdsLevel.load()));
    }
}

// The last reported value is what counts, not a list of all those seen. In 7, 7, -1, -1, 7 the
// repeats stay quiet, but the return to 7 is a change and is reported again, hence two lines for 7
// and one for -1.
TEST_F(BlockStep, UnsupportedFormatIsReportedOncePerValueAndDropped) {
    build();
    ASSERT_TRUE(block());
    for (int32_t format : {7, 7, -1, -1, 7}) {
        config.streamSettings.streamFormat = format;
        EXPECT_FALSE(block());
    }
    // A supported format must bring the stream back at once, with nothing rebuilt by the test.
    config.streamSettings.streamFormat = 3;
    EXPECT_TRUE(block());
    const auto lines = log.flush();
    auto count = [&](const std::string& text) {
        return std::count(lines.begin(), lines.end(), testsupport::RecordedLine{TessarelLogger::LevelError, text});
    };
    EXPECT_EQ(count("Stream format 7 is not supported; blocks are dropped"), 2);
    EXPECT_EQ(count("Stream format -1 is not supported; blocks are dropped"), 1);
}

// Format 0 refuses a bit rate of 500 but takes 350. The request has to outlive the dropped blocks,
// or the first datagram sent would lack the reset data a receiver needs to start.
TEST_F(BlockStep, RefusedResetDropsTheBlockAndKeepsTheRequest) {
    config.streamSettings.streamFormat = 0;
    config.streamSettings.bitRate = 500;
    build();
    EXPECT_FALSE(block());
    EXPECT_FALSE(block());
    // Still 1 after two refusals: the request is kept, not added to.
    EXPECT_EQ(source->resetRequested.load(), 1);
    config.streamSettings.bitRate = 350;
    ASSERT_TRUE(block());
    EXPECT_TRUE(last().header.reset);
    EXPECT_EQ(source->resetRequested.load(), 0);
    EXPECT_EQ(source->coder.bitRate, 350);
}

TEST_F(BlockStep, EncoderThatCannotBeBuiltDropsTheBlockAndIsRetried) {
    config.streamSettings.streamFormat = 3;
    build();
    {
        // Confined to this scope so that the second block can allocate normally. Aiming at aligned
        // allocations leaves the plain ones alone, such as the frame vector that block() makes for
        // itself.
        testsupport::AllocationFailure failure(testsupport::AllocationFailure::Kind::Aligned, 1);
        EXPECT_FALSE(block());
        // Shows that the block was lost to the injected failure and not to some other cause.
        EXPECT_TRUE(failure.fired());
    }
    EXPECT_FALSE(source->coder.floatEncoder);
    ASSERT_TRUE(block());
    EXPECT_TRUE(source->coder.floatEncoder);
    EXPECT_TRUE(last().header.reset);
    EXPECT_TRUE(log.waitFor("Encoder for stream format 3 could not be built: std::bad_alloc"));
}

struct RateCase {
    int32_t input;
    int32_t codec;
};

class RefusedRates : public ::testing::TestWithParam<RateCase> {};

// Uses try and catch instead of a throw macro because the message is checked too. An exception of
// another type escapes the handler and fails the test.
TEST_P(RefusedRates, ConstructionFailsWithAClearError) {
    TessarelInstanceConfig config;
    config.inputSampleRate = GetParam().input;
    config.codecSampleRate = GetParam().codec;
    CapturingSender sender;
    try {
        TestAudioSource source(config, sender);
        FAIL() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("sample rate"), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, RefusedRates,
                         ::testing::Values(RateCase{400000, 38400}, RateCase{30000, 38400}, RateCase{192000, 0},
                                           RateCase{0, 38400}, RateCase{-192000, 38400}));

// The writing side is driven alone, with no step taking frames out, so the ring's fill and the
// count of available frames can be followed exactly.
TEST(AudioSourceInput, FirstWriteResetsAndOverflowEmptiesTheInput) {
    TessarelInstanceConfig config;
    LogCapture log(config);
    CapturingSender sender;
    TestAudioSource source(config, sender);
    // Clears whatever request is pending after construction, so that the 1 seen below can come
    // from the first write alone.
    source.resetRequested = 0;
    std::vector<MpxFrame> frames(3072);
    EXPECT_TRUE(source.writeFrames(frames.data(), 3072));
    EXPECT_EQ(source.resetRequested.load(), 1) << "the first write resets";
    EXPECT_EQ(source.framesAvailable.count(), 3072);
    source.resetRequested = 0;
    // An empty write succeeds and, as the check after the loop shows, asks for no reset.
    EXPECT_TRUE(source.writeFrames(frames.data(), 0));
    while (source.inputBuffer.fill() + 3072 <= 192000) ASSERT_TRUE(source.writeFrames(frames.data(), 3072));
    // The loop stops after 62 writes in all, at 190464 frames; one more would need 193536, above
    // the limit of 192000.
    EXPECT_EQ(source.resetRequested.load(), 0);
    EXPECT_FALSE(source.writeFrames(frames.data(), 3072));
    // An overflow throws away the queued frames along with the new ones. The ring and the counter
    // must be emptied together, or the reader would be promised frames that are gone, and the gap
    // in the signal calls for a new reset.
    EXPECT_EQ(source.inputBuffer.fill(), 0u);
    EXPECT_EQ(source.framesAvailable.count(), 0);
    EXPECT_EQ(source.resetRequested.load(), 1);
    EXPECT_TRUE(log.waitFor("Input buffer full, resetting buffers in audiosource"));
}

}  // namespace
