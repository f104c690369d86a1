// SPDX-License-Identifier: GPL-3.0-or-later
// The input push and the demodulator thread over the pass-through
// demodulator: level windows and their reports, the rate hand-over, the
// pilot values, and frames reaching the sender as decodable blocks.
#include "pipeline/DemodulatingAudioSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/codec/decoder/ReferenceDecoder.h"
#include "tests/pipeline/AudioSourceTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

namespace {

using testsupport::LogCapture;
using LogLine = testsupport::RecordedLine;
using pipelinetest::PushDriver;
using pipelinetest::RecordingStatus;
using pipelinetest::TestDemodulatingSource;
using testsupport::CapturingSender;
using testsupport::FakeMpxd;
using MpxdCall = FakeMpxd::CallKind;
using namespace std::chrono_literals;

using testsupport::eventually;

// Reports and steps arrive from another thread, so the tests wait with eventually() for things
// that must happen, and sleep for a settling time before claiming that something did not.
class PushAndDemodulate : public ::testing::Test {
protected:
    // The status receiver is set before the source exists, so it is in place for the first report.
    // The fake's address is taken before the move, since source owns it from then on.
    void build(int32_t levelCheckPeriod = 192000) {
        config.levelCheckPeriod = levelCheckPeriod;
        config.setStatus(status);
        auto demod = std::make_unique<FakeMpxd>(&config);
        fake = demod.get();
        source = std::make_unique<TestDemodulatingSource>(config, sender, std::move(demod));
        driver = std::make_unique<PushDriver>(*source);
    }
    // No report arrives within a settling time, then one more piece brings one.
    void expectVerdictWithPiece(size_t pieces, float value, uint32_t pieceSize) {
        // Counting from the present number of reports lets a test call this repeatedly; pieces is
        // then measured from the previous verdict.
        const size_t before = status->count();
        driver->pushConstant(value, (pieces - 1) * pieceSize, pieceSize);
        std::this_thread::sleep_for(60ms);
        ASSERT_EQ(status->count(), before) << "verdict before piece " << pieces;
        driver->pushConstant(value, pieceSize, pieceSize);
        ASSERT_TRUE(eventually([&] { return status->count() == before + 1; })) << "no verdict with piece " << pieces;
    }

    TessarelInstanceConfig config;
    LogCapture log{config};
    std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>(&config);
    CapturingSender sender;
    FakeMpxd* fake = nullptr;
    // Declared after config, status and sender, and before driver. Destruction runs the other way,
    // so the driver that pushes into source goes first, and source goes before everything it was
    // given.
    std::unique_ptr<TestDemodulatingSource> source;
    std::unique_ptr<PushDriver> driver;
};

// A verdict comes once the samples exceed the window. 187 pieces are 191488 samples and the 188th
// makes 192512, above 192000. The window then doubles to 384000, which 375 pieces meet exactly
// without a verdict, so the 376th brings it. The surplus of the first window is not carried over.
TEST_F(PushAndDemodulate, FirstVerdictsComeWithThe188thPieceAndThen376Later) {
    build();
    expectVerdictWithPiece(188, 0.5f, 1024);
    expectVerdictWithPiece(376, 0.5f, 1024);
    const auto reports = status->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].off && reports[1].off);
    EXPECT_EQ(reports[0].measured, 0.5f);
    // Both verdicts were reported to the status receiver, but the log has one line, as the state
    // did not change between them.
    const auto lines = log.flush();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{TessarelLogger::LevelWarning, "Input peak level off: measured 0.5"}), 1);
}

TEST_F(PushAndDemodulate, WindowDoublesUpToAnHourOfInput) {
    build(1000);
    config.inputSampleRate = 1;  // the push follows the configured rate: an hour is 3600 samples
    // Twice 2000 would be 4000, but the window stops at 3600 and stays there. With pieces of one
    // sample, window + 1 of them is the first count above the window.
    for (size_t window : {1000, 2000, 3600, 3600}) expectVerdictWithPiece(window + 1, 2.0f, 1);
}

TEST_F(PushAndDemodulate, OffIsLoggedOnceReportedEachTimeAndTheReturnOnce) {
    build(1024);
    // The first piece just meets the window of 1024, so the verdict falls on the second. The next
    // window is 2048 and needs three pieces for the same reason.
    driver->pushConstant(0.5f, 2 * 1024);  // window 1024: off
    driver->pushConstant(0.5f, 3 * 1024);  // window 2048: still off
    // Both reports must be in before the gain changes, since the change starts a new window and
    // the next report is to belong to that one alone.
    ASSERT_TRUE(eventually([&] { return status->count() == 2; }));
    config.streamSettings.inputGain = 2.0f;  // a new window of the plain period, still "off" until judged
    // Gained by 2 this is 0.995, inside the bounds. Two pieces are enough because the window is
    // back at 1024.
    driver->pushConstant(0.4975f, 2 * 1024);
    ASSERT_TRUE(eventually([&] { return status->count() == 3; }));
    driver->pushConstant(0.4975f, 3 * 1024);  // within while within: nothing
    std::this_thread::sleep_for(60ms);
    const auto reports = status->reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[0].off);
    EXPECT_TRUE(reports[1].off);
    EXPECT_FALSE(reports[2].off);
    // The measured value is the peak after the gain, not the 0.4975 that was pushed.
    EXPECT_EQ(reports[2].measured, 0.995f);
    const auto lines = log.flush();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{TessarelLogger::LevelWarning, "Input peak level off: measured 0.5"}), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{TessarelLogger::LevelInfo, "Input peak level OK: measured 0.995"}), 1);
}

struct BoundCase {
    float peak;
    bool off;
    float gain = 1.0f;
};

class LevelBounds : public PushAndDemodulate, public ::testing::WithParamInterface<BoundCase> {};

// An off verdict is provoked first because a level that was within and stays within is not
// reported. After it, either outcome of the second window produces a report whose flag can be
// checked. Three pieces exceed that window whether it has doubled to 2048 or gone back to 1024
// through a gain change.
TEST_P(LevelBounds, WithinIsFrom099To10) {
    build(1024);
    driver->pushConstant(0.5f, 2 * 1024);
    ASSERT_TRUE(eventually([&] { return status->count() == 1; }));
    config.streamSettings.inputGain = GetParam().gain;
    driver->pushConstant(GetParam().peak, 3 * 1024);
    ASSERT_TRUE(eventually([&] { return status->count() == 2; }));
    // Both ends of the range count as within. A NaN compares false with either bound and is
    // therefore not reported as off.
    EXPECT_EQ(status->reports()[1].off, GetParam().off);
}

// The last: gain 0 on an infinite peak measures a NaN.
INSTANTIATE_TEST_SUITE_P(Peaks, LevelBounds,
                         ::testing::Values(BoundCase{0.99f, false}, BoundCase{1.0f, false}, BoundCase{0.989f, true},
                                           BoundCase{1.001f, true},
                                           BoundCase{std::numeric_limits<float>::infinity(), false, 0.0f}));

// Silent: the gained peak below -60 dBFS (0.001) for 10 s of samples in a row.
TEST_F(PushAndDemodulate, TenSecondsBelowSixtyDbfsAreASilenceAndTheFirstLouderPieceItsEnd) {
    // The pushes add up to 61000 samples, below the default level window of 192000, so no level
    // verdict comes in between.
    build();
    config.inputSampleRate = 1000;  // the push follows the configured rate: ten seconds are 10000 samples
    config.streamSettings.inputGain = 2.0f;
    const std::string silent = "Input silent: its peak has stayed below -60 dBFS for 10 seconds";
    // Gained this is 0.0009998, just under the threshold, and the 9999 samples are one short of
    // ten seconds at this rate.
    driver->pushConstant(0.0004999f, 9999, 1000);
    // Proves an absence: the demodulator thread had the time to deliver a report.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(log.count(silent), 0u);
    // The 10000th quiet sample completes the span, so the count has to carry over from piece to
    // piece.
    driver->pushConstant(0.0004999f, 1, 1);
    ASSERT_TRUE(log.waitFor(silent));
    driver->pushConstant(0.0f, 50000, 1000);  // still silent: no second line
    // The threshold itself is no longer silent: 0.0005 times 2 is 0.001, and silence needs a peak
    // below that.
    driver->pushConstant(0.0005f, 1000, 1000);  // gained: 0.001, -60 dBFS
    ASSERT_TRUE(log.waitFor("Input no longer silent: peak -60.0 dBFS"));
    // The list's entry may follow its log line.
    const std::pair<int, std::string> back{int(StatusOk), "Input no longer silent: peak -60.0 dBFS"};
    EXPECT_TRUE(eventually([&] {
        const auto messages = log.statusMessages();
        return std::count(messages.begin(), messages.end(), back) == 1;
    }));
    const auto messages = log.statusMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::make_pair(int(StatusWarning), silent)), 0)
        << "the ok entry takes the warning's key";
    EXPECT_EQ(std::count(messages.begin(), messages.end(), back), 1);
    // The log keeps its line although the status list has replaced the entry, so the two are
    // checked separately.
    EXPECT_EQ(log.count(silent), 1u);
}

// Pushes straight from the test thread, without the driver, so the caller's own buffer can be
// inspected afterwards.
TEST_F(PushAndDemodulate, PushNeverAllocatesAndGainsInPlace) {
    build(1024);
    struct Tap final : SampleHook {
        void process(const float* samples, int count) override { last = count > 0 ? samples[count - 1] : 0.0f; }
        float last = 0.0f;
    };
    auto tap = std::make_shared<Tap>();
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, tap);
    config.streamSettings.inputGain = 3.0f;
    float piece[1024];
    // Opened after the hook and the gain are set up, so that their allocations are not counted.
    testsupport::AllocationScope scope;
    // The gained peak of 0.75 is off, so the window doubles each time. Verdicts come after 2, 3,
    // 5, 9 and 17 further pieces, 36 in all, and 40 pieces therefore take in five of them.
    for (int i = 0; i < 40; ++i) {  // verdicts included
        // Refilled on every pass because the push multiplies in place: a second push of the same
        // data would give 2.25 instead of 0.75.
        std::fill(piece, piece + 1024, 0.25f);
        source->pushSamples(piece, 1024);
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(piece[0], 0.75f);
    EXPECT_EQ(tap->last, 0.75f);
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, nullptr);
}

// A step needs 4096 samples and consumes 3072. The 5000 pushed allow one and leave 1928; 1000 more
// make 2928, too few for a second, so the reset is seen by itself. The last 2000 bring 4928, and
// the second step runs at the new rate on input that was queued before the change.
TEST_F(PushAndDemodulate, RateChangeResetsBeforeTheNextStepAndKeepsTheInput) {
    build();
    driver->pushConstant(0.1f, 5000);
    ASSERT_TRUE(eventually([&] { return fake->count(MpxdCall::Step) == 1; }));
    config.inputSampleRate = 96000;
    driver->pushConstant(0.1f, 1000);
    ASSERT_TRUE(eventually([&] { return fake->count(MpxdCall::Reset) == 2; }));
    driver->pushConstant(0.1f, 2000);
    ASSERT_TRUE(eventually([&] { return fake->count(MpxdCall::Step) == 2; }));
    const auto calls = fake->calls();
    // The first two calls come from the start at the initial rate. The new rate is again set
    // before the reset, and both precede the next step.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].kind, MpxdCall::SetSampleRate);
    EXPECT_EQ(calls[0].rate, 192000u);
    EXPECT_EQ(calls[1].kind, MpxdCall::Reset);
    EXPECT_EQ(calls[2].kind, MpxdCall::Step);
    EXPECT_EQ(calls[3].kind, MpxdCall::SetSampleRate);
    EXPECT_EQ(calls[3].rate, 96000u);
    EXPECT_EQ(calls[4].kind, MpxdCall::Reset);
    EXPECT_EQ(calls[4].inputRead, 3072u) << "the input ring is left alone";
    EXPECT_EQ(calls[5].kind, MpxdCall::Step);
    // Noted as the step begins: had the reset skipped the queued samples, the read position would
    // be beyond the 3072 that the first step used.
    EXPECT_EQ(calls[5].inputRead, 3072u);
    EXPECT_EQ(calls[5].inputWritten, 8000u);
}

struct PilotCase {
    float power;
    float level;
    bool flag;
};

class PilotLevel : public PushAndDemodulate, public ::testing::WithParamInterface<PilotCase> {};

// The fake's values are set before anything is pushed, so the one step that 4096 samples allow
// already finds them.
TEST_P(PilotLevel, PublishedAfterEachStep) {
    build();
    fake->pilotPower_ = GetParam().power;
    fake->flag_ = GetParam().flag;
    driver->pushConstant(0.1f, 4096);
    ASSERT_TRUE(eventually([&] { return fake->count(MpxdCall::Step) == 1; }));
    // Needs a wait of its own, as the level is published after the step and the step's count can
    // be visible first.
    ASSERT_TRUE(eventually([&] { return source->pilotLevel.load() == GetParam().level; }))
        << source->pilotLevel.load();
    EXPECT_TRUE(eventually([&] { return source->rdsQuadratureFlag.load() == GetParam().flag; }));
}

INSTANTIATE_TEST_SUITE_P(Powers, PilotLevel,
                         ::testing::Values(PilotCase{0.00405f, 0.5f, true}, PilotCase{0.5f, 1.0f, false},
                                           PilotCase{std::numeric_limits<float>::quiet_NaN(), 1.0f, true},
                                           PilotCase{std::numeric_limits<float>::infinity(), 1.0f, false}));

// Composite in, datagrams out: every block the encode thread sends decodes.
TEST_F(PushAndDemodulate, PushedCompositeComesOutAsDecodableBlocks) {
    config.streamSettings.streamFormat = 1;
    build();
    testsupport::MpxGenerator generator;
    const std::vector<float> composite = generator.composite(192000 / 2);
    driver->push(composite.data(), composite.size());
    // For 96000 samples this gives 30 steps, each adding 3072 frames, 92160 in all. That fills 45
    // blocks of 2040 and leaves 360 frames waiting, too few to send.
    const size_t steps = (composite.size() - 4096) / 3072 + 1;
    const size_t expected = steps * 3072 / 2040;
    ASSERT_TRUE(sender.waitFor(expected));
    // Proves that no block beyond the expected ones follows.
    std::this_thread::sleep_for(50ms);
    const auto blocks = sender.blocks();
    EXPECT_EQ(blocks.size(), expected);
    // The decoder carries state from block to block, so the datagrams go in as they were sent,
    // starting with the one that holds the reset data.
    refdec::ReferenceDecoder decoder;
    for (const auto& b : blocks) {
        refdec::BlockHeader h;
        h.streamFormat = b.header.streamFormat;
        h.reset = b.header.reset;
        h.difference = b.header.differenceCoded;
        h.channel2Absent = b.header.channel2Absent;
        ASSERT_EQ(decoder.decodeBlock(h, b.payload.data(), b.payload.size(), 408), refdec::Error::None);
    }
    EXPECT_TRUE(blocks.front().header.reset);
}

}  // namespace
