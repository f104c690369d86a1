// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/AudioEnvironment.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/soundcard/support/SoundcardTestSupport.h"

using namespace soundcardtest;

namespace {

// Checks that preparing the audio environment names the JACK client, keeps a JACK server from
// being started and brings messages of ALSA and JACK into the log at trace level. Each test passes
// its logger to prepareAudioEnvironment(), provokes an error in a library, waits for the matching
// line and ends with a second call that passes null.
class AudioEnvironmentTest : public SoundcardTest {
protected:
    // Waits (up to 5 s) for a line at trace level that starts with prefix:
    // the libraries report from their own threads.
    bool traceLineArrives(const std::string& prefix) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // The lines are fetched anew on each turn to see late arrivals. rfind with position 0
            // matches only at the start of the text.
            for (const auto& l : log.lines())
                if (l.level == TessarelLogger::LevelTrace && l.text.rfind(prefix, 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(AudioEnvironmentTest, NamesTheJackClientKeepsJackFromStartingAndLogsAlsaAtTrace) {
    prepareAudioEnvironment(&config.logger());
    ASSERT_NE(std::getenv("JACK_NO_START_SERVER"), nullptr);
    EXPECT_STREQ(std::getenv("JACK_NO_START_SERVER"), "1");
    const auto calls = fakepa::calls();
    // A single recorded call shows that the preparation asked nothing else of the fake library.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "PaJack_SetClientName");
    EXPECT_STREQ(static_cast<const char*>(calls[0].userData), "tessarel");
    // An unknown PCM makes ALSA report through its error handler.
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "tessarel_no_such_pcm", SND_PCM_STREAM_CAPTURE, 0), 0);
    EXPECT_TRUE(traceLineArrives("ALSA lib "));
    prepareAudioEnvironment(nullptr);
}

TEST_F(AudioEnvironmentTest, LibjackMessagesGoToTheLogAtTrace) {
    prepareAudioEnvironment(&config.logger());
    jack_status_t status{};
    // JackServerName makes the last argument the server's name. No server has that name and none
    // may be started, so the open fails and libjack reports it.
    jack_client_t* client = jack_client_open("tessarel-probe", jack_options_t(JackNoStartServer | JackServerName),
                                             &status, "tessarel-no-such-server");
    ASSERT_EQ(client, nullptr);
    EXPECT_TRUE(traceLineArrives("JACK: "));
    prepareAudioEnvironment(nullptr);
}

}  // namespace
