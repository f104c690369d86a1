// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/SoundcardStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/soundcard/support/RecordingController.h"
#include "tests/soundcard/support/SoundcardTestSupport.h"

using namespace soundcardtest;
using Clock = std::chrono::steady_clock;

namespace {

class SoundcardStreamTest : public SoundcardTest {
protected:
    size_t indexOf(const std::vector<std::string>& names, const std::string& name, size_t from = 0) {
        for (size_t i = from; i < names.size(); ++i)
            if (names[i] == name) return i;
        return names.size();
    }
    std::vector<fakepa::Call> opens() {
        std::vector<fakepa::Call> out;
        for (const auto& c : fakepa::calls())
            if (c.function == "Pa_OpenStream") out.push_back(c);
        return out;
    }
};

// A device that fails every attempt, by its open or by its start.
class FailingDeviceTest : public SoundcardStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingDeviceTest, FourFailedAttemptsCloseTheStreamAndReinitialisePortAudio) {
    const bool startFails = GetParam();
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    (startFails ? fakepa::failStart : fakepa::failOpen)(1000, paDeviceUnavailable);
    auto stream = makeStream(0);
    stream->start();
    // Two rounds of attempts; the second round's lines are held back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (opens().size() < 8u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(opens().size(), 8u);
    stream->stop();
    EXPECT_FALSE(fakepa::openStream());
    const auto lines = logTexts();
    size_t at = 0;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const std::string text =
            fmt::format("Failed to open soundcard - attempt #{} on \"Card (hw:0,0) (ALSA)\"", attempt);
        at = indexOf(lines, text, at);
        ASSERT_LT(at, lines.size()) << attempt;
        EXPECT_EQ(log.count(text), 1u) << attempt;
    }
    at = indexOf(lines, "Failed to open soundcard after 4 attempts", at);
    ASSERT_LT(at, lines.size());
    // Our stream is closed before PortAudio is terminated and initialised anew.
    const auto names = fakepa::callNames();
    const size_t terminate = indexOf(names, "Pa_Terminate");
    ASSERT_LT(terminate, names.size());
    EXPECT_EQ(names[terminate + 1], "Pa_Initialize");
    if (startFails) {
        EXPECT_EQ(names[terminate - 1], "Pa_CloseStream");
    }
    EXPECT_EQ(fakepa::initializeCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(OpenOrStartFails, FailingDeviceTest, ::testing::Bool());

// No device chosen (the choice's "none" value, no name known): the lines say so
// instead of showing the value, and one message says where to choose a device.
TEST_F(SoundcardStreamTest, NoDeviceChosenIsNamedAndTheInputPageIsPointedToOnce) {
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    auto stream = makeStream(-9999);
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const StatusLine& line : status()) n += line.text == text;
        return n;
    };
    stream->start();
    // Into the second round of attempts, after the re-initialisation.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (count("Invalid sound device requested - device not found: \"no input device chosen\"") < 6u && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->stop();
    ASSERT_GE(count("Invalid sound device requested - device not found: \"no input device chosen\""), 6u);
    EXPECT_EQ(log.count("Failed to open soundcard - attempt #1 on \"no input device chosen\""), 1u);
    EXPECT_EQ(log.count("Invalid device index for input: no input device chosen"), 1u);
    for (const std::string& line : logTexts()) EXPECT_EQ(line.find("9999"), std::string::npos) << line;
    for (const StatusLine& line : status()) EXPECT_EQ(line.text.find("9999"), std::string::npos) << line.text;
    EXPECT_EQ(count("No input device chosen: choose one on the Input page (/soundcards)"), 1u);
}

// A device that is gone is named: by its configured label, else by its index.
TEST_F(SoundcardStreamTest, AMissingDeviceIsNamedInTheListAndTheLog) {
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    struct Case {
        int index;
        const char* label;  // the configured one; empty: none
        const char* named;
    };
    for (const Case c : {Case{3, "", "#3"}, Case{4, "Gone (hw:4,0) (ALSA)", "Gone (hw:4,0) (ALSA)"}}) {
        SCOPED_TRACE(c.named);
        auto stream = makeStream(c.index);
        const std::string label = c.label;
        if (!label.empty()) stream->configuredLabel = [label] { return label; };
        stream->start();
        const std::string text = std::string("Invalid sound device requested - device not found: \"") + c.named + "\"";
        EXPECT_TRUE(log.waitFor(text));
        stream->stop();
        bool listed = false;
        for (const StatusLine& line : status()) listed = listed || line.text == text;
        EXPECT_TRUE(listed) << text;
    }
}

TEST_F(SoundcardStreamTest, FourFailedAttemptsWithExitOnFailureEndTheControllerOnce) {
    fakepa::setDevices({device("Card (hw:0,0)")});
    config.watchdogWait = 0.05f;
    RecordingController controller;
    config.controller = &controller;
    startWrapper();
    fakepa::failOpen(1000);
    auto stream = makeStream(0);
    stream->exitOnFailure = true;
    stream->start();
    ASSERT_TRUE(log.waitFor("Soundcard callback loop stopped"));
    EXPECT_EQ(log.count("Exiting Tessarel because soundcard failed to open..."), 1u);
    EXPECT_EQ(controller.releases.load(), 1);
    EXPECT_FALSE(stream->running.load());
    EXPECT_TRUE(stream->started);
    for (const auto& name : fakepa::callNames()) EXPECT_NE(name, "Pa_Terminate");
    stream->stop();
    config.controller = nullptr;
}

TEST_F(SoundcardStreamTest, DeviceChangeDuringAWaitReopensOnTheNewIndexAtOnce) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    startWrapper();
    auto stream = makeStream(0);
    stream->start();
    PaStream* first = waitForOpen();
    ASSERT_TRUE(first);
    fakepa::runContinuously(first, 4096, 0.02);
    ASSERT_TRUE(log.waitFor("Successfully opened sound card"));
    // The next wait of the watchdog lasts 30 s: a reopen within 10 s did not
    // wait it out.
    config.watchdogWait = 30.0f;
    // Lets the watchdog's current wait end and the 30 s one begin, which it says
    // nowhere: sooner, the reopen below proves less, and never fails for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto begin = Clock::now();
    stream->changeDevice(1);
    while (opens().size() < 2 && Clock::now() - begin < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(opens().size(), 2u);
    EXPECT_EQ(opens()[1].inputDevice, 1);
    EXPECT_TRUE(log.waitFor("Opening input device #1 (\"B (hw:1,0)\" @ ALSA)"));
    // The success is told after the next wait: shortened and woken.
    config.watchdogWait = 0.05f;
    stream->wakeEvent.post();
    EXPECT_TRUE(log.waitFor("Successfully opened sound card", 2));
    stream->stop();
}

TEST_F(SoundcardStreamTest, ACallbackThatStopsOnADeviceChangeIsNoWarningOneThatStopsByItselfIs) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    auto stream = makeStream(0);
    stream->start();
    PaStream* first = waitForOpen();
    ASSERT_TRUE(first);
    fakepa::runContinuously(first, 4096, 0.02);
    ASSERT_TRUE(log.waitFor("Successfully opened sound card"));
    stream->changeDevice(1);
    ASSERT_TRUE(log.waitFor("Opening input device #1 (\"B (hw:1,0)\" @ ALSA)"));
    auto stopped = log.linesWith("Soundcard callback stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, TessarelLogger::LevelInfo);
    // The new stream ends on its own: that is news.
    PaStream* second = waitForOpen();
    ASSERT_TRUE(second);
    fakepa::finishStream(second);
    ASSERT_TRUE(log.waitFor("Soundcard callback stopped", 2));
    stopped = log.linesWith("Soundcard callback stopped");
    ASSERT_GE(stopped.size(), 2u);
    EXPECT_EQ(stopped[1].level, TessarelLogger::LevelWarning);
    stream->stop();
}

TEST_F(SoundcardStreamTest, DeviceChangeWhileStoppedOnlyStoresTheIndex) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    startWrapper();
    auto stream = makeStream(0);
    fakepa::clearCalls();
    stream->changeDevice(1);
    EXPECT_EQ(stream->deviceIndex.load(), 1);
    EXPECT_FALSE(stream->controlThread.joinable());
    EXPECT_TRUE(fakepa::calls().empty());
}

// The apply's thread changes the device while the controller's starts and
// stops the stream: whether it runs is read by the one as the other writes it,
// and a device change that reads it in the middle of a stop starts nothing.
TEST_F(SoundcardStreamTest, DeviceChangesBesideStartsAndStopsLeaveTheStreamStopped) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    startWrapper();
    auto stream = makeStream(0);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int n = 0; !done.load(); ++n) stream->changeDevice(n % 2);
    });
    for (int round = 0; round < 20; ++round) {
        stream->start();
        stream->stop();
    }
    done.store(true);
    changer.join();
    EXPECT_FALSE(stream->started);
    EXPECT_FALSE(stream->running.load());
    EXPECT_FALSE(stream->controlThread.joinable()) << "no control thread left behind a stop";
}

TEST_F(SoundcardStreamTest, OpenUsesOneFloatChannelAt192kWithAlsaBuffersAndStopCloses) {
    fakepa::setDevices({device("A (hw:0,0)"), device("system", paJACK, "JACK Audio Connection Kit")});
    startWrapper();
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        auto stream = makeStream(index);
        stream->start();
        ASSERT_TRUE(waitForOpen());
        stream->stop();
        EXPECT_FALSE(fakepa::openStream());
        const auto call = opens().back();
        EXPECT_EQ(call.sampleRate, 192000.0);
        EXPECT_EQ(call.inputChannels, 1);
        EXPECT_EQ(call.framesPerBuffer, index == 0 ? 4096u : 0u);
        EXPECT_EQ(call.userData, stream.get());
    }
    EXPECT_TRUE(log.waitFor("Opening input device #1 (\"system\" @ JACK Audio Connection Kit)"));
    EXPECT_TRUE(log.waitFor("Soundcard callback loop stopped", 2));
}

TEST_F(SoundcardStreamTest, AfterReinitialisationTheDeviceIsFoundAgainByItsLabel) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    fakepa::failStart(4);
    // The re-scan puts a new card in front of B.
    fakepa::setDevices({device("A (hw:0,0)"), device("New (hw:2,0)"), device("B (hw:1,0)")});
    auto stream = makeStream(1);
    stream->start();
    ASSERT_TRUE(log.waitFor("Opening input device #2 (\"B (hw:1,0)\" @ ALSA)"));
    stream->stop();
    EXPECT_EQ(stream->deviceIndex.load(), 2);
}

TEST_F(SoundcardStreamTest, AfterReinitialisationAMissingDeviceKeepsItsIndexWithAWarning) {
    fakepa::setDevices({device("A (hw:0,0)"), device("B (hw:1,0)")});
    config.watchdogWait = 0.05f;
    startWrapper();
    fakepa::failStart(4);
    fakepa::setDevices({device("A (hw:0,0)"), device("C (hw:3,0)")});
    auto stream = makeStream(1);
    stream->start();
    ASSERT_TRUE(log.waitFor("Soundcard B (hw:1,0) (ALSA) not found after re-initialization, keeping device #1"));
    ASSERT_TRUE(log.waitFor("Opening input device #1 (\"C (hw:3,0)\" @ ALSA)"));
    stream->stop();
}

TEST_F(SoundcardStreamTest, AlsaPluginDevicesAreWarnedAbout) {
    struct Case {
        fakepa::Device device;
        bool warned;
    };
    const Case cases[] = {
        {device("default"), true},
        {device("pulse"), true},
        {device("USB Audio: - (hw:1,0)"), false},
        {device("system", paJACK, "JACK Audio Connection Kit"), false},
    };
    std::vector<fakepa::Device> devices;
    for (const auto& c : cases) devices.push_back(c.device);
    devices[0].defaultSampleRate = 44100.0;
    fakepa::setDevices(devices);
    startWrapper();
    for (int i = 0; i < 4; ++i) {
        auto stream = makeStream(i);
        stream->start();
        ASSERT_TRUE(waitForOpen());
        stream->stop();
    }
    const std::string warning =
        "Using ALSA device {} which may resample or mix the signal and damage the FM MPX signal - use a hw: device; "
        "its default sample rate is {}Hz";
    ASSERT_TRUE(log.waitFor("Soundcard callback loop stopped", 4));
    EXPECT_EQ(log.count(fmt::format(fmt::runtime(warning), "default", 44100.0)), 1u);
    EXPECT_EQ(log.count(fmt::format(fmt::runtime(warning), "pulse", 192000.0)), 1u);
    size_t warnings = 0;
    for (const auto& line : status()) warnings += line.type == StatusWarning;
    EXPECT_EQ(warnings, 2u);
    size_t logged = 0;
    for (const auto& text : logTexts()) logged += text.find("Using ALSA device") != std::string::npos;
    EXPECT_EQ(logged, 2u);
}

TEST_F(SoundcardStreamTest, WatchdogReportsAStalledStreamAndReopensIt) {
    fakepa::setDevices({device("A (hw:0,0)")});
    startWrapper();
    auto stream = makeStream(0);
    stream->start();
    PaStream* first = waitForOpen();
    ASSERT_TRUE(first);
    fakepa::runContinuously(first, 4096, 0.02);
    ASSERT_TRUE(log.waitFor("Successfully opened sound card"));
    fakepa::haltCallbacks(first);
    fakepa::waitIdle(first);
    const int64_t last = stream->lastCallbackTime.load();
    const size_t before = opens().size();
    // The watchdog wait is 1 s and the time-out 5 s.
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    std::string seen;
    while (seen.empty() && Clock::now() < deadline) {
        for (const auto& text : logTexts())
            if (text.rfind("Audio callback watchdog timeout. No data flow detected for ", 0) == 0) seen = text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double after = double(platform::MonotonicClock::system().nowNs() - last) / 1e9;
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(after, 5.0);
    EXPECT_LT(after, 6.3);
    const auto reopenDeadline = Clock::now() + std::chrono::seconds(1);
    while (opens().size() == before && Clock::now() < reopenDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(opens().size(), before + 1);
    EXPECT_GE(log.count("Closing soundcard stream..."), 1u);
    stream->stop();
}

// Each flag tells its own text when it opens a burst; of several raised in
// one callback, the first in the order input overflow, input underflow,
// output overflow, output underflow tells it.
TEST_F(SoundcardStreamTest, CallbackTellsABurstByItsFirstFlagAndCompletesOnceNotRunning) {
    startWrapper();
    auto stream = makeStream(0);
    float samples[4] = {};
    stream->running = true;
    struct Call {
        double time;
        PaStreamCallbackFlags flags;
    };
    const Call calls[] = {
        {1.5, paInputOverflow},
        {2.5, paInputUnderflow},
        {3.5, paOutputOverflow},
        {4.5, paOutputUnderflow},
        {5.5, paOutputUnderflow | paOutputOverflow},
        {6.5, paOutputUnderflow | paInputUnderflow},
        {7.5, paOutputUnderflow | paOutputOverflow | paInputUnderflow | paInputOverflow},
    };
    for (const Call& call : calls) {
        PaStreamCallbackTimeInfo time{0.0, call.time, 0.0};
        EXPECT_EQ(stream->audioCallback(samples, nullptr, 4, &time, call.flags), paContinue);
        EXPECT_TRUE(stream->glitch);
        time.currentTime += 0.125;
        EXPECT_EQ(stream->audioCallback(samples, nullptr, 4, &time, 0), paContinue);
        EXPECT_FALSE(stream->glitch);
    }
    stream->running = false;
    PaStreamCallbackTimeInfo time{0.0, 8.0, 0.0};
    EXPECT_EQ(stream->audioCallback(samples, nullptr, 4, &time, 0), paComplete);
    ASSERT_TRUE(log.waitFor("Soundcard input overflow detected @ 7.5 (1 more suppressed)"));
    EXPECT_THAT(logTexts(), ::testing::ElementsAre("Soundcard input overflow detected @ 1.5",
                                                  "Soundcard input underflow detected @ 2.5",
                                                  "Soundcard output overflow detected @ 3.5",
                                                  "Soundcard output underflow detected @ 4.5",
                                                  "Soundcard output overflow detected @ 5.5",
                                                  "Soundcard input underflow detected @ 6.5 (1 more suppressed)",
                                                  "Soundcard input overflow detected @ 7.5 (1 more suppressed)"));
}

// One xrun raises its flags in several callbacks in a row: a burst is told in
// one line, by its first flag, again each second it goes on, and every flag
// held back meanwhile, of any kind, is counted in the next line.
TEST_F(SoundcardStreamTest, ABurstIsLoggedOnceWithTheFlagsHeldBackCountedInTheNextLine) {
    startWrapper();
    auto stream = makeStream(0);
    float samples[4] = {};
    stream->running = true;
    const PaStreamCallbackFlags xrun = paInputOverflow | paOutputUnderflow;
    struct Call {
        double time;
        PaStreamCallbackFlags flags;
    };
    const Call calls[] = {
        // A burst of four callbacks with two flags each, then a clean one.
        {2.5, xrun}, {2.625, xrun}, {2.75, xrun}, {2.875, xrun}, {3.0, 0},
        // The next burst, one flag only in its last callback.
        {6.5, xrun}, {6.625, paInputOverflow}, {6.75, 0},
        // A burst that goes on for more than a second, opened by the output's flag.
        {8.0, paOutputUnderflow}, {8.5, xrun}, {9.0, paOutputUnderflow}, {9.5, paOutputUnderflow},
        {9.75, 0},
        // Alone, after a clean callback.
        {12.0, paInputUnderflow}, {12.125, 0},
    };
    for (const Call& call : calls) {
        PaStreamCallbackTimeInfo time{0.0, call.time, 0.0};
        stream->audioCallback(samples, nullptr, 4, &time, call.flags);
        EXPECT_EQ(stream->glitch, call.flags != 0) << call.time;
    }
    ASSERT_TRUE(log.waitFor("Soundcard input underflow detected @ 12 (1 more suppressed)"));
    EXPECT_THAT(logTexts(), ::testing::ElementsAre("Soundcard input overflow detected @ 2.5",
                                                  "Soundcard input overflow detected @ 6.5 (7 more suppressed)",
                                                  "Soundcard output underflow detected @ 8 (2 more suppressed)",
                                                  "Soundcard output underflow detected @ 9 (2 more suppressed)",
                                                  "Soundcard input underflow detected @ 12 (1 more suppressed)"));
}

TEST(JitterCorrectedStep, FreshStartZeroFramesAndAnEmptyAverage) {
    using Step = JitterCorrectedSoundcardStream;
    Step::Direction d;
    // The first callback after an open counts the nominal rate.
    EXPECT_DOUBLE_EQ(Step::step(d, true, 1.0, 4096, 192000.0), 192000.0);
    EXPECT_DOUBLE_EQ(d.predictedTime, 1.0);
    EXPECT_DOUBLE_EQ(d.lastTime, 1.0);
    // 0 frames: neither the rate average nor the last time changes.
    const double weight = d.rateAverage.weightSum;
    Step::step(d, false, 2.0, 0, 192000.0);
    EXPECT_EQ(d.rateAverage.weightSum, weight);
    EXPECT_DOUBLE_EQ(d.lastTime, 1.0);
    // An empty average leaves the offsets and corrected time alone.
    Step::Direction empty;
    empty.correctedTime = 7.0;
    EXPECT_EQ(Step::step(empty, false, 1.0, 0, 192000.0), 0.0);
    EXPECT_EQ(empty.correctedTime, 7.0);
    EXPECT_EQ(empty.offsetAverage.weightSum, 0.0);
}

}  // namespace
