// SPDX-License-Identifier: GPL-3.0-or-later
// The control thread's host-API branches, its giving up, a wait of nothing,
// and the sound-card source started end to end on the fake PortAudio.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "soundcard/SoundcardAudioSource.h"
#include "soundcard/SoundcardStream.h"
#include "tests/soundcard/support/RecordingController.h"
#include "tests/soundcard/support/SoundcardTestSupport.h"
#include "tests/support/PipelineFakes.h"

using namespace soundcardtest;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the real control thread against the fake PortAudio and judges it by the calls the fake
// recorded and the lines that were logged. A test sets up devices, settings and scripted failures
// before it starts the stream, because the thread begins opening at once. It then waits for an
// open stream or a log line. Calls and lines are counted only after the stop or the loop's closing
// line, since until then the control thread may add more. The last test follows samples further,
// through the taps to the sender.
class StreamControlTest : public SoundcardTest {
protected:
    // Copies the matching calls in the order they were made.
    static std::vector<fakepa::Call> callsOf(const std::string& function) {
        std::vector<fakepa::Call> out;
        for (const auto& c : fakepa::calls())
            if (c.function == function) out.push_back(c);
        return out;
    }
    // Adds one for each status line of warning type, whatever its text.
    size_t warnings() {
        size_t n = 0;
        for (const auto& line : status()) n += line.type == StatusWarning;
        return n;
    }
};

// Two failing opens use up one attempt where an attempt includes a retry, and two attempts where
// it does not.
struct RetryCase {
    int type;
    const char* api;
    int failedAttempts;  // with two failing opens
};

class OpenRetryTest : public StreamControlTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(OpenRetryTest, OnlyAWasapiOpenIsRetriedAndThenOnlyOnce) {
    const RetryCase c = GetParam();
    fakepa::setDevices({device("Card (hw:0,0)", c.type, c.api)});
    // This is the pause between attempts; a short one keeps the test quick.
    config.watchdogWait = 0.05f;
    startWrapper();
    fakepa::failOpen(2);
    auto stream = makeStream();
    stream->start();
    ASSERT_TRUE(waitForOpen());
    stream->stop();
    ASSERT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    const auto opens = callsOf("Pa_OpenStream");
    // Three opens in both cases, but split differently. With WASAPI the first open and its retry
    // fail as attempt #1 and attempt #2 succeeds. With ALSA attempts #1 and #2 fail with one open
    // each and the third succeeds.
    ASSERT_EQ(opens.size(), 3u);
    const std::string retry = "Failed to open WASAPI soundcard in exclusive mode, retrying in non-exclusive mode...";
    EXPECT_EQ(log.count(retry), c.type == paWASAPI ? 1u : 0u);
    const std::string label = fmt::format("Card (hw:0,0) ({})", c.api);
    EXPECT_EQ(log.count(fmt::format("Failed to open soundcard - attempt #1 on \"{}\"", label)), 1u);
    EXPECT_EQ(log.count(fmt::format("Failed to open soundcard - attempt #2 on \"{}\"", label)),
              c.failedAttempts == 2 ? 1u : 0u);
    if (c.type == paWASAPI) {
        // Every try hands over our stream information, thread priority only.
        for (const auto& open : opens) EXPECT_EQ(open.hostApiSpecific, &stream->wasapiInfo);
        EXPECT_EQ(stream->wasapiInfo.size, 40u);
        EXPECT_EQ(stream->wasapiInfo.hostApiType, 13u);
        EXPECT_EQ(stream->wasapiInfo.flags, 0x10u);
        EXPECT_EQ(stream->wasapiInfo.threadPriority, 6u);
    } else {
        for (const auto& open : opens) EXPECT_EQ(open.hostApiSpecific, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(HostApis, OpenRetryTest,
                         ::testing::Values(RetryCase{paWASAPI, "Windows WASAPI", 1}, RetryCase{paALSA, "ALSA", 2}));

// The rate warning is due only when the device's default rate is below 192000 Hz: 48000 brings it,
// while 192000 and 384000 do not.
struct LegacyCase {
    int type;
    const char* api;
    double defaultRate;
    bool rateWarning;
};

class LegacyHostApiTest : public StreamControlTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyHostApiTest, LegacyHostApisAreWarnedAboutAndALowDefaultRateToo) {
    const LegacyCase c = GetParam();
    const std::string usingWarning =
        "Using {} soundcard - This is NOT recommended and may lead to unexpected results! Make sure the sample rate "
        "in the driver userSettings is correct.";
    const std::string rateWarning =
        "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will resample using a "
        "low-quality resampler which will damage the FM MPX signal!     Please set the default samplerate of your "
        "soundcard to {}Hz.";
    auto d = device("Line In", c.type, c.api);
    d.defaultSampleRate = c.defaultRate;
    fakepa::setDevices({d});
    startWrapper();
    auto stream = makeStream();
    stream->start();
    ASSERT_TRUE(waitForOpen());
    stream->stop();
    ASSERT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    // The pattern is a run-time string, so fmt::runtime is needed to get past fmt's compile-time
    // format check.
    EXPECT_EQ(log.count(fmt::format(fmt::runtime(usingWarning), c.api)), 1u);
    EXPECT_EQ(log.count(fmt::format(fmt::runtime(rateWarning), 192000, c.defaultRate, 192000)),
              c.rateWarning ? 1u : 0u);
    // One warning names the host API and a second is added for a low rate, so nothing else may
    // warn.
    EXPECT_EQ(warnings(), c.rateWarning ? 2u : 1u);
    EXPECT_EQ(callsOf("Pa_StartStream").size(), 1u);  // the open goes on
}

INSTANTIATE_TEST_SUITE_P(DefaultRates, LegacyHostApiTest,
                         ::testing::Values(LegacyCase{paMME, "MME", 48000.0, true},
                                           LegacyCase{paDirectSound, "Windows DirectSound", 48000.0, true},
                                           LegacyCase{paMME, "MME", 192000.0, false},
                                           LegacyCase{paDirectSound, "Windows DirectSound", 384000.0, false}));

class NoWaitTest : public StreamControlTest, public ::testing::WithParamInterface<float> {};

TEST_P(NoWaitTest, AWatchdogWaitOfNothingDoesNotWait) {
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = GetParam();
    startWrapper();
    // An ALSA attempt makes one open, and four failed attempts lead to a re-initialisation. Eight
    // failures therefore cover two full rounds, and the ninth open succeeds.
    fakepa::failOpen(8);
    auto stream = makeStream();
    stream->start();
    // Eight failed attempts a second apart would take eight seconds; the
    // capture waits five at the most.
    EXPECT_TRUE(log.waitFor("Attempting to re-initialize soundcards"));
    EXPECT_TRUE(log.waitFor("Successfully opened sound card"));
    stream->stop();
}

// A negative wait has to act like zero.
INSTANTIATE_TEST_SUITE_P(ZeroAndBelow, NoWaitTest, ::testing::Values(0.0f, -1.0f));

class GiveUpTest : public StreamControlTest, public ::testing::WithParamInterface<bool> {};

// Whether the controller then ends is its own affair (see the controller's tests).
TEST_P(GiveUpTest, GivingUpEndsOnlyTheControlThreadAndAsksARegisteredControllerOnce) {
    const bool withController = GetParam();
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = 0.05f;
    RecordingController controller;
    // The null case checks that giving up works with nobody to notify; the local controller then
    // stays unregistered and must count no release.
    config.controller = withController ? &controller : nullptr;
    startWrapper();
    // Far more failures than the thread will use, so it can end only by giving up.
    fakepa::failOpen(1000);
    auto stream = makeStream();
    // Without this flag the thread would re-initialise after the failed attempts and carry on.
    stream->exitOnFailure = true;
    stream->start();
    ASSERT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    EXPECT_EQ(log.count("Exiting Tessarel because soundcard failed to open..."), 1u);
    // Checked before stop(), so it is the thread itself that cleared the flag.
    EXPECT_FALSE(stream->running.load());
    EXPECT_EQ(controller.releases.load(), withController ? 1 : 0);
    // Four attempts with one open each, and no further round after them.
    EXPECT_EQ(callsOf("Pa_OpenStream").size(), 4u);
    // The thread has already ended on its own, and stop() must still return normally.
    stream->stop();
    // The config belongs to the fixture and outlives the local controller, so the pointer must not
    // stay behind.
    config.controller = nullptr;
}

INSTANTIATE_TEST_SUITE_P(NullOrRegistered, GiveUpTest, ::testing::Bool());

TEST_F(StreamControlTest, AStreamWithoutFinishedCallbackIsReportedAndUsedAnyway) {
    fakepa::setDevices({device("Card (hw:0,0)")});
    startWrapper();
    // Only the first registration fails; opening and starting the stream still succeed.
    fakepa::failSetFinishedCallback(1, paBadStreamPtr);
    auto stream = makeStream();
    stream->start();
    PaStream* open = waitForOpen();
    ASSERT_TRUE(open);
    fakepa::runContinuously(open, 4096, 0.02);
    ASSERT_TRUE(log.waitFor("Successfully opened sound card"));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Callbacks arrive on another thread, so the test polls for the first one. The deadline makes
    // a stream that never delivers fail the check below instead of hanging.
    while (fakepa::callbackCount(open) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(fakepa::callbackCount(open), 0u);
    stream->stop();
    EXPECT_EQ(log.count("Failed to correctly setup soundcard connection, soundcard handling may not work as expected"),
              1u);
    EXPECT_EQ(log.count("Failed to register stream finished callback: Invalid stream pointer"), 1u);
    EXPECT_EQ(warnings(), 1u);
    // A second open would mean that the failed registration had been treated as a failed open.
    EXPECT_EQ(callsOf("Pa_OpenStream").size(), 1u);
}

// Keeps what the callback thread hands it.
class LockedTap final : public SampleHook {
public:
    // Called on the stream's callback thread while the test may be reading, so both sides take the
    // lock.
    void process(const float* samples, int count) override {
        std::lock_guard lock(mutex_);
        values_.insert(values_.end(), samples, samples + count);
    }
    // Returns a copy made under the lock; a reference could change while the caller reads it.
    std::vector<float> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<float> values_;
};

TEST_F(StreamControlTest, SoundcardSourceStartsOpensFeedsTheEncoderAndStops) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    startWrapper();
    auto raw = std::make_shared<LockedTap>();
    auto pushed = std::make_shared<LockedTap>();
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, raw);
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, pushed);
    testsupport::CapturingSender sender;
    // Uses device 1 of two, so an index lost on the way would open device 0 and be noticed.
    auto source = std::make_unique<SoundcardAudioSource>(&sender, 1, &config, *wrapper,
                                                         std::make_unique<testsupport::FakeMpxd>(&config));
    // Goes through the base class, so the virtual start and stop have to reach the sound card
    // stream.
    AudioSource& asSource = *source;
    asSource.start();
    PaStream* open = waitForOpen();
    ASSERT_TRUE(open);
    std::vector<fakepa::ScriptedCallback> callbacks(4);
    std::vector<float> expected;
    for (size_t k = 0; k < callbacks.size(); ++k) {
        callbacks[k].frames = 4096;
        // The values rise from 1e-6 to 0.016384 across all four callbacks. None is zero or
        // repeated, so silence, gaps and swapped blocks all show.
        for (size_t i = 0; i < 4096; ++i) callbacks[k].samples.push_back(float(k * 4096 + i + 1) * 1e-6f);
        expected.insert(expected.end(), callbacks[k].samples.begin(), callbacks[k].samples.end());
    }
    fakepa::queueCallbacks(open, callbacks);
    // All queued callbacks must have run before the stop, or the tail of the expected samples
    // would be missing.
    ASSERT_TRUE(fakepa::waitIdle(open));
    // Waits for a first block to reach the sender while the source is still running.
    EXPECT_TRUE(sender.waitFor(1));
    asSource.stop();
    EXPECT_FALSE(fakepa::openStream());
    EXPECT_EQ(raw->values(), expected);
    // The samples must match joined together, however the callbacks were cut into pieces.
    EXPECT_EQ(pushed->values(), expected);
    EXPECT_TRUE(sender.last().header.soundcardSource);
    const auto opens = callsOf("Pa_OpenStream");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].inputDevice, 1);
    // The source has several bases, so the address of its stream part can differ from that of the
    // whole object. The user data is an untyped pointer and must hold the stream's own address,
    // hence the cast before comparing.
    EXPECT_EQ(opens[0].userData, static_cast<PortAudioSoundcardStream*>(source.get()));
    EXPECT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    // The source goes first, so no tap is removed while it could still be used.
    source.reset();
    config.setSampleHook(TessarelInstanceConfig::RawInputTap, nullptr);
    config.setSampleHook(TessarelInstanceConfig::PostGainTap, nullptr);
}

}  // namespace
