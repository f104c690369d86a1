// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardAudioSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/LastError.h"
#include "tests/soundcard/support/SoundcardTestSupport.h"
#include "tests/support/PipelineFakes.h"

using namespace soundcardtest;
using testsupport::CapturingSender;
using testsupport::FakeMpxd;

namespace {

// Keeps every block it is handed; written only from the test's own thread.
class RecordingTap final : public SampleHook {
public:
    // Runs inside audioCallback, so the vectors are complete as soon as call() returns and need no
    // lock.
    void process(const float* samples, int count) override {
        counts.push_back(count);
        // The data() of an empty vector may be null. The count is still recorded above, so a
        // callback without samples shows up as a 0 rather than as no call at all.
        if (samples) values.insert(values.end(), samples, samples + count);
    }
    std::vector<int> counts;
    std::vector<float> values;
};

// The fake clock counts in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// Calls audioCallback by hand on the test's own thread and never starts the source, so no control
// thread or stream interferes. Time moves only when a test advances the fake clock, which makes
// stamps and measured rates exact.
class SoundcardAudioSourceTest : public SoundcardTest {
protected:
    void SetUp() override {
        SoundcardTest::SetUp();
        fakepa::setDevices({device("A (hw:0,0)")});
        startWrapper();
        // The raw tap sees a callback's input as one block, the post-gain tap the pieces that are
        // passed on. Comparing their counts shows how the input was split.
        config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
        config.setSampleHook(TessarelInstanceConfig::PostGainTap, pushed);
    }
    void TearDown() override {
        // The source holds on to config, wrapper, sender and clock, so it has to go while they all
        // still exist, and before the taps are taken away from it.
        source.reset();
        config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);
        config.setSampleHook(TessarelInstanceConfig::PostGainTap, nullptr);
        SoundcardTest::TearDown();
    }
    // The new source is built before the assignment destroys the previous one. A test that makes
    // several in a loop resets source itself, so that two never exist side by side.
    SoundcardAudioSource& make() {
        source = std::make_unique<SoundcardAudioSource>(&sender, 0, &config, *wrapper,
                                                        std::make_unique<FakeMpxd>(&config), nullptr, clock);
        return *source;
    }
    // The default ~0ul means as many frames as there are samples, which leaves 0 usable as a real
    // count. Taking the vector by value lets tests pass a braced list that lives until the
    // callback returns. The 2.25 is the stream time that log lines quote after the @.
    int call(std::vector<float> samples, PaStreamCallbackFlags flags = 0, unsigned long frames = ~0ul) {
        PaStreamCallbackTimeInfo time{0.0, 2.25, 0.0};
        if (frames == ~0ul) frames = samples.size();
        return source->audioCallback(samples.data(), nullptr, frames, &time, flags);
    }

    platform::FakeMonotonicClock clock{5 * kSecond};
    CapturingSender sender;
    std::shared_ptr<RecordingTap> raw = std::make_shared<RecordingTap>();
    std::shared_ptr<RecordingTap> pushed = std::make_shared<RecordingTap>();
    // Declared last and therefore destroyed before the clock and the sender it uses.
    std::unique_ptr<SoundcardAudioSource> source;
};

TEST_F(SoundcardAudioSourceTest, CallbackPushesPiecesOfAtMost1024AndTapsTheRawInput) {
    make();
    std::vector<float> input(2500);
    // Each sample has its own value, so a piece that is lost, repeated or out of order breaks the
    // comparison below.
    for (size_t i = 0; i < input.size(); ++i) input[i] = float(i) * 1e-4f;
    EXPECT_EQ(call(input), paContinue);
    EXPECT_THAT(pushed->counts, ::testing::ElementsAre(1024, 1024, 452));
    // Exact equality needs the gain and the tilt to leave samples untouched under the fixture's
    // settings.
    EXPECT_EQ(pushed->values, input);
    EXPECT_THAT(raw->counts, ::testing::ElementsAre(2500));
    EXPECT_TRUE(source->soundcardSource.load());
}

TEST_F(SoundcardAudioSourceTest, EmptyCallbackStampsReportsAndTapsButPushesNothing) {
    make();
    clock.advance(kSecond);
    EXPECT_EQ(call({}, paInputOverflow | paInputUnderflow), paContinue);
    // The clock began at 5 s and moved on by one, so the stamp is 6 s although no audio came.
    EXPECT_EQ(source->lastCallbackTime.load(), 6 * kSecond);
    EXPECT_TRUE(pushed->counts.empty());
    EXPECT_THAT(raw->counts, ::testing::ElementsAre(0));
    // Both flags of the callback are one burst, told by the first.
    ASSERT_TRUE(log.waitFor("Soundcard input overflow detected @ 2.25"));
    // The wait above allows for a late log line; the list must then hold that line alone, with
    // none for the underflow.
    EXPECT_THAT(logTexts(), ::testing::ElementsAre("Soundcard input overflow detected @ 2.25"));
}

TEST_F(SoundcardAudioSourceTest, TiltTurnsBadInputIntoZeroAndKeepsItsStates) {
    config.streamSettings.tiltEnabled = true;
    config.streamSettings.tiltRc = 0.5f;
    make();
    // A copy with the same coefficients and fresh states. It is fed only the two good samples, so
    // the source's filter can match it on the third output only if the bad sample in between left
    // the states alone.
    Tilt reference = source->tilt;
    const float good[] = {0.25f, -0.5f};
    const float expected0 = reference.process(good[0]);
    const float expected1 = reference.process(good[1]);
    // Finite values as large as 5e9 of either sign are handled like a NaN, down to the same error
    // text.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), 5e9f, -5e9f}) {
        SCOPED_TRACE(bad);
        LastError::clear();
        pushed->values.clear();
        // Each round needs fresh states, or the previous round's samples would shift the result.
        // firstSetting equals the configured tiltRc, so the callback finds no changed time
        // constant to apply.
        source->tilt = Tilt();
        source->tilt.firstSetting = 0.5f;
        source->tilt.configure();
        call({good[0], bad, good[1]});
        ASSERT_EQ(pushed->values.size(), 3u);
        EXPECT_EQ(pushed->values[0], expected0);
        EXPECT_EQ(pushed->values[1], 0.0f);
        EXPECT_EQ(pushed->values[2], expected1);
        const auto error = LastError::read();
        EXPECT_STREQ(error.text, "TILT: GOT NAN INPUT.");
        EXPECT_EQ(error.code, 1);
    }
    // The error record is not part of the source and would outlast this test.
    LastError::clear();
}

TEST_F(SoundcardAudioSourceTest, TiltFollowsAChangedTimeConstantAtTheNextCallback) {
    config.streamSettings.tiltEnabled = true;
    make();
    const double a1 = source->tilt.a1;
    config.streamSettings.tiltRc = 0.25f;
    // Writing the setting does not touch the filter. The coefficient is recomputed inside the next
    // callback, which sees that tiltRc differs from firstSetting.
    EXPECT_EQ(source->tilt.a1, a1);
    call({0.0f});
    EXPECT_EQ(source->tilt.firstSetting, 0.25f);
    EXPECT_NE(source->tilt.a1, a1);
}

// Feeds one second of input as ten callbacks spaced period apart.
void feedSecond(platform::FakeMonotonicClock& clock, SoundcardAudioSource& s, double period) {
    // Ten callbacks of 19200 frames make 192000 frames, one second at the nominal rate, whatever
    // period the clock is given. A period of 0.1 s is thus 192 kHz and 0.096 s is 200 kHz.
    std::vector<float> input(19200);
    PaStreamCallbackTimeInfo time{};
    for (int i = 0; i < 10; ++i) {
        clock.advance(int64_t(period * 1e9));
        s.audioCallback(input.data(), nullptr, input.size(), &time, 0);
    }
}

TEST_F(SoundcardAudioSourceTest, RateMeasurementSkipsTenThenFollowsTheMeasuredRate) {
    auto& s = make();
    // The first interval runs from construction to the ninth callback.
    feedSecond(clock, s, 0.1);
    // All 192000 frames are divided by only 0.9 s, so the first measurement reads about 213333 Hz,
    // too high for the smoother to use.
    EXPECT_NEAR(s.lastMeasuredRate.load(), 192000.0 / 0.9, 1e-6);
    // 200000 Hz from now on: each interval spans ten callbacks of 0.096 s.
    for (int i = 1; i < 10; ++i) feedSecond(clock, s, 0.096);
    EXPECT_NEAR(s.lastMeasuredRate.load(), 200000.0, 1e-6);
    // Ten measurements have been made by now and none has reached the smoother, which still holds
    // the nominal rate.
    EXPECT_DOUBLE_EQ(s.inputRateSmoother.stage1().value(), 192000.0);
    EXPECT_NEAR(s.inputRateSmoother.value(), 192000.0, 1e-6);
    feedSecond(clock, s, 0.096);
    EXPECT_GT(s.inputRateSmoother.stage1().value(), 192000.0);
    // The eleventh measurement is the first to count. It lies 8000 Hz above nominal but may move
    // the first stage by less than 0.002 of that, 16 Hz.
    EXPECT_LT(s.inputRateSmoother.stage1().value(), 192000.0 + 0.002 * 8000);
}

TEST_F(SoundcardAudioSourceTest, AnIntervalOutsideHalfToOneAndAHalfSecondsIsDropped) {
    struct Case {
        const char* name;
        int64_t pauseBefore;  // after construction
        int64_t gapInside;    // before the last callback of the second interval
        const char* warning;
    };
    for (const Case c : {Case{"late start", 10 * kSecond, 0,
                              "System time offset detected, time difference is 10.9 in sample rate measurement"},
                         // The second interval spans 2 s instead of 1 s.
                         Case{"2 s interval", 0, kSecond,
                              "System time offset detected, time difference is 2 in sample rate measurement"}}) {
        SCOPED_TRACE(c.name);
        auto& s = make();
        clock.advance(c.pauseBefore);
        feedSecond(clock, s, 0.1);
        // With the late start the first interval lasts 10 + 0.9 = 10.9 s and is dropped, so this
        // is still 0. In the other case it holds the first measurement, which the dropped second
        // interval must not replace.
        const double rateBefore = s.lastMeasuredRate.load();
        const auto stage1 = s.inputRateSmoother.stage1();
        const auto stage2 = s.inputRateSmoother.stage2();
        clock.advance(c.gapInside);
        feedSecond(clock, s, 0.1);
        if (c.gapInside == 0) {
            EXPECT_EQ(rateBefore, 0.0);
        } else {
            EXPECT_EQ(s.lastMeasuredRate.load(), rateBefore);
            EXPECT_EQ(s.inputRateSmoother.stage1().weightSum, stage1.weightSum);
            EXPECT_EQ(s.inputRateSmoother.stage2().valueSum, stage2.valueSum);
        }
        EXPECT_TRUE(log.waitFor(c.warning)) << ::testing::PrintToString(logTexts());
        source.reset();
    }
}

TEST_F(SoundcardAudioSourceTest, AStreamOpenedAgainAfterAnOutageMeasuresFromItsFirstCallbackWithoutAnOffsetWarning) {
    auto& s = make();
    feedSecond(clock, s, 0.1);
    feedSecond(clock, s, 0.1);
    // Five callbacks into the next interval the input goes for 36.79 s; the clock
    // runs on and the stream is opened again.
    std::vector<float> input(19200);
    PaStreamCallbackTimeInfo time{};
    for (int i = 0; i < 5; ++i) {
        clock.advance(100'000'000);
        s.audioCallback(input.data(), nullptr, input.size(), &time, 0);
    }
    clock.advance(36'790'000'000);
    // Set by hand in place of a real reopening. The next callback must discard the five callbacks
    // already counted and start a new interval, or the 36.79 s would become part of the measured
    // time.
    s.freshStart = true;
    s.audioCallback(input.data(), nullptr, input.size(), &time, 0);
    // 200000 Hz from the first callback of the new stream on: ten intervals of
    // 0.096 s carry ten callbacks of 19200 frames.
    for (int i = 0; i < 11; ++i) {
        clock.advance(96'000'000);
        s.audioCallback(input.data(), nullptr, input.size(), &time, 0);
    }
    // 192000 frames in 0.96 s give 200000 Hz.
    EXPECT_NEAR(s.lastMeasuredRate.load(), 200000.0, 1e-6);
    source.reset();
    for (const std::string& line : logTexts()) EXPECT_EQ(line.find("System time offset"), std::string::npos) << line;
}

// A demodulating source that is not a sound card, for the case that must be refused. Nothing has
// to run, so start and stop are empty.
class OtherSource final : public DemodulatingAudioSource {
public:
    explicit OtherSource(TessarelInstanceConfig* config, BlockSink* sender)
        : DemodulatingAudioSource(config, sender, nullptr, std::make_unique<FakeMpxd>(config)) {}
    void start() override {}
    void stop() override {}
};

TEST_F(SoundcardAudioSourceTest, ChangeSoundcardCreatesReopensOrRefuses) {
    std::unique_ptr<AudioSource> slot;
    int made = 0;
    // The counter tells a newly created source from one that was kept.
    auto makeSource = [&](int index) -> std::unique_ptr<AudioSource> {
        ++made;
        return std::make_unique<SoundcardAudioSource>(&sender, index, &config, *wrapper,
                                                      std::make_unique<FakeMpxd>(&config));
    };
    changeSoundcard(slot, 2, config, makeSource);
    ASSERT_EQ(made, 1);
    auto* card = dynamic_cast<SoundcardAudioSource*>(slot.get());
    ASSERT_TRUE(card);
    EXPECT_EQ(card->deviceIndex.load(), 2);
    // Only creation is done here; starting the new source is left to the caller.
    EXPECT_FALSE(card->started);

    // Both fields get the opposite of what the call must leave behind, so the checks below cannot
    // pass by chance.
    card->openAttempts = 3;
    card->reopenNeeded = false;
    changeSoundcard(slot, 2, config, makeSource);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(card->openAttempts.load(), 0);
    EXPECT_TRUE(card->reopenNeeded.load());
    EXPECT_EQ(card->wakeEvent.count(), 1);
    EXPECT_FALSE(card->controlThread.joinable());  // stopped: nothing starts
    EXPECT_TRUE(log.waitFor("Changing soundcard to index 2"));

    // This destroys the sound card source, so card dangles from here on.
    slot = std::make_unique<OtherSource>(&config, &sender);
    AudioSource* other = slot.get();
    changeSoundcard(slot, 5, config, makeSource);
    EXPECT_EQ(slot.get(), other);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(log.waitFor("Attempt to change audio source mode not allowed for soundcard audio source"));
}

}  // namespace
