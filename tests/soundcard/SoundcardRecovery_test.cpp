// SPDX-License-Identifier: GPL-3.0-or-later
// The stream on its own through a lost input: a card that comes after start,
// a close that never returns, and a card that stays away for a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "soundcard/SoundcardStream.h"
#include "tests/soundcard/support/SoundcardTestSupport.h"
#include "tests/support/Eventually.h"

using namespace soundcardtest;
using Clock = std::chrono::steady_clock;
using testsupport::eventually;

namespace {

class SoundcardRecoveryTest : public SoundcardTest {
protected:
    size_t countStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.text.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(SoundcardRecoveryTest, ACardThatAppearsAfterStartIsFoundByItsConfiguredLabelAtTheNextReinitialisation) {
    config.watchdogWait = 0.01f;
    startWrapper();
    // The stored label matched no device at load.
    auto stream = std::make_unique<PortAudioSoundcardStream>(&config, *wrapper, 1, -9999, 1, 192000);
    stream->configuredLabel = [] { return std::string("Late (hw:5,0) (ALSA)"); };
    stream->start();
    ASSERT_TRUE(log.waitFor("Attempting to re-initialize soundcards"));
    // Each attempt names the card it is for.
    EXPECT_EQ(log.count("Failed to open soundcard - attempt #1 on \"Late (hw:5,0) (ALSA)\""), 1u);
    fakepa::setDevices({device("A (hw:0,0)"), device("Late (hw:5,0)")});
    ASSERT_TRUE(log.waitFor("Opening input device #1 (\"Late (hw:5,0)\" @ ALSA)"));
    PaStream* opened = waitForOpen();
    ASSERT_TRUE(opened);
    fakepa::runContinuously(opened, 1024, 0.005);
    EXPECT_TRUE(log.waitFor("Soundcard \"Late (hw:5,0) (ALSA)\" delivers data again"));
    stream->stop();
    EXPECT_EQ(stream->deviceIndex.load(), 1);
}

TEST_F(SoundcardRecoveryTest, ACloseThatNeverReturnsIsLeftBehindAndTheInputComesBackOnAFreshRequestThread) {
    fakepa::setDevices({device("A (hw:0,0)")});
    config.watchdogWait = 0.02f;
    // Short limits only where the test has stopped what they time: on a loaded
    // machine a callback, or a request, may well be held back for longer.
    config.watchdogTimeout = 60.0f;
    startWrapper();
    auto stream = makeStream(0);
    stream->start();
    PaStream* first = waitForOpen();
    ASSERT_TRUE(first);
    fakepa::runContinuously(first, 1024, 0.005);
    ASSERT_TRUE(log.waitFor("Successfully opened sound card"));

    // The input stops, and closing it hangs as on a JACK client whose server has gone.
    fakepa::hangCloses(1);
    fakepa::haltCallbacks(first);
    config.watchdogTimeout = 0.2f;
    ASSERT_TRUE(log.waitFor("Lost the input of soundcard \"A (hw:0,0) (ALSA)\"; opening it again"));
    ASSERT_TRUE(eventually([] { return fakepa::hungCloses() == 1; }));
    // Until the close is left behind the control thread waits in it. The fresh
    // stream must not be judged by the lost one's last callback: the watchdog
    // would reopen it one wait after its start, before the test can feed it.
    config.watchdogTimeout = 60.0f;
    // Shortened for the call in progress as well.
    wrapper->setRequestTimeLimit(0.5);
    ASSERT_TRUE(eventually([&] { return wrapper->abandonedThreads() == 1; }));
    PaStream* second = nullptr;
    ASSERT_TRUE(eventually([&] {
        second = fakepa::openStream();
        return second != nullptr && second != first;
    }));
    fakepa::runContinuously(second, 1024, 0.005);
    EXPECT_TRUE(log.waitFor("Soundcard \"A (hw:0,0) (ALSA)\" delivers data again"));
    // The fresh request thread ended the initialisation left behind before its own.
    EXPECT_EQ(fakepa::initializeCount(), 1);

    // The stop does not wait for the call left behind, which never returns.
    const auto begin = Clock::now();
    stream->stop();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(fakepa::hungCloses(), 1);
    EXPECT_EQ(wrapper->abandonedThreads(), 1);
}

// The test above repeated in one process: the next hang is set up before the
// close released by the reset has woken.
TEST_F(SoundcardRecoveryTest, AResetLetsAHungCloseGoAlsoWhenTheNextHangIsSetUpAtOnce) {
    fakepa::setDevices({device("A (hw:0,0)")});
    ASSERT_EQ(Pa_Initialize(), paNoError);
    PaStreamParameters input{};
    input.device = 0;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    PaStream* stream = nullptr;
    ASSERT_EQ(Pa_OpenStream(&stream, &input, nullptr, 192000.0, 0, paNoFlag, nullptr, nullptr), paNoError);
    fakepa::hangCloses(1);
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        Pa_CloseStream(stream);
        returned.store(true);
    });
    ASSERT_TRUE(eventually([] { return fakepa::hungCloses() == 1; }));
    fakepa::reset();
    fakepa::hangCloses(1);
    EXPECT_EQ(fakepa::hungCloses(), 0);
    EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(5)));
    if (!returned.load()) fakepa::closeNeverReturns(false);
    closer.join();
}

TEST_F(SoundcardRecoveryTest, SeventySecondsWithoutTheCardWriteEachRepeatedLineAtMostTwice) {
    config.watchdogWait = 0.002f;
    startWrapper();
    platform::FakeMonotonicClock clock(1'000'000'000);
    auto stream = std::make_unique<PortAudioSoundcardStream>(&config, *wrapper, 1, -9999, 1, 192000, clock);
    stream->configuredLabel = [] { return std::string("Gone (hw:9,0) (ALSA)"); };
    stream->start();
    // 70 s on the stream's clock, in far more control cycles than one a second.
    for (int i = 0; i < 700; ++i) {
        clock.advance(100'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // After the minute, a line carries the count of those held back.
    auto counted = [&] {
        size_t n = 0;
        for (const auto& line : log.lines()) n += line.text.find("more held back)") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return counted() >= 1; }));
    stream->stop();
    const size_t watchdog = countStartingWith("Audio callback watchdog timeout. No data flow detected for");
    EXPECT_GE(watchdog, 1u);
    EXPECT_LT(watchdog, 5u);
    EXPECT_LE(countStartingWith("Failed to open soundcard after 4 attempts"), 2u);
    EXPECT_LE(countStartingWith("Attempting to re-initialize soundcards"), 2u);
    EXPECT_LE(countStartingWith("Failed to open soundcard - attempt #1 on \"Gone (hw:9,0) (ALSA)\""), 2u);
    EXPECT_LE(countStartingWith("Invalid device index for input: -9999"), 2u);
    // The card is named once a minute.
    const size_t missing = countStartingWith("Soundcard Gone (hw:9,0) (ALSA) not found after re-initialization");
    EXPECT_GE(missing, 1u);
    EXPECT_LE(missing, 2u);
}

}  // namespace
