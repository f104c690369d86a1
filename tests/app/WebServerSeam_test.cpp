// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/WebServerSeam.h"

#include <gtest/gtest.h>

#include "tests/app/TrayShellFixture.h"

namespace {

// Drives the web server functions through start, replacement and shutdown, and checks their
// results, the pointer in shell::webServer and the log or journal they leave. The fixture installs
// a recording factory before each test, so a server made by it writes its starts and stops to the
// shared journal in the order they happen.
class WebServerSeamTest : public apptest::TrayShellFixture {};

TEST_F(WebServerSeamTest, TheStandInListensNowhereAndSaysSoOnce) {
    setWebServerFactory(nullptr);
    EXPECT_FALSE(startWebServer(application_, 8080, "127.0.0.1"));
    ASSERT_NE(shell::webServer.load(), nullptr);
    EXPECT_FALSE(shell::webServer.load()->unsavedChanges());
    EXPECT_FALSE(replaceWebServer(application_, 8081, "127.0.0.1"));
    EXPECT_FALSE(shutDownWebServer());
    ASSERT_TRUE(log_->waitFor("The web interface is not part of this build"));
    const auto lines = log_->flush();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) {
                                return line.text == "The web interface is not part of this build" &&
                                       line.level == TessarelLogger::LevelInfo;
                            }),
              1);
}

TEST_F(WebServerSeamTest, EachServerIsStoppedBeforeTheNextStartsAndTheShutdownClosesTheSeam) {
    EXPECT_TRUE(startWebServer(application_, 8080, "a"));
    EXPECT_FALSE(replaceWebServer(application_, 0, "b"));  // port 0: exists, does not listen
    ASSERT_NE(shell::webServer.load(), nullptr);
    // The recording server reads this flag through the shared journal, so setting it now makes the
    // server already in place report unsaved changes, which the shutdown returns as true.
    journal_->unsaved = true;
    EXPECT_TRUE(shutDownWebServer());
    EXPECT_EQ(shell::webServer.load(), nullptr);
    // Neither call may make a server once the seam is closed: the journal must still end at the
    // second stop.
    EXPECT_FALSE(replaceWebServer(application_, 8082, "c"));
    EXPECT_FALSE(startWebServer(application_, 8083, "d"));
    EXPECT_FALSE(shutDownWebServer());  // nothing left to stop or save
    const std::vector<std::string> expected{"start 8080 a", "stop", "start 0 b", "stop"};
    EXPECT_EQ(journal_->all(), expected);

    // The reset opens the seam again, and the factory is set anew before the next start.
    resetWebServerSeam();
    setWebServerFactory([journal = journal_] { return std::make_unique<apptest::RecordingWebServer>(journal); });
    EXPECT_TRUE(startWebServer(application_, 8084, "e"));
}

TEST_F(WebServerSeamTest, AReplacementThatIsNotToRunOnlyStops) {
    EXPECT_TRUE(startWebServer(application_, 8080, "a"));
    // With false as the last argument the old server is stopped and none follows, so the result is
    // false and the pointer null.
    EXPECT_FALSE(replaceWebServer(application_, 8080, "a", false));
    EXPECT_EQ(shell::webServer.load(), nullptr);
    const std::vector<std::string> expected{"start 8080 a", "stop"};
    EXPECT_EQ(journal_->all(), expected);
}

}  // namespace
