// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog's OK against the other writers: the settings apply on one side
// and the shutdown's stop of the web server on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/TrayMenu.h"
#include "tests/app/TrayShellFixture.h"

namespace {

class TrayDialogConcurrency : public apptest::TrayShellFixture {};

TEST_F(TrayDialogConcurrency, OkWaitsForTheApplyMutex) {
    command(kMenuConfigureWebInterface);
    type(1001, "9090");
    std::thread entry;
    {
        std::lock_guard lock(model_->encoderHost->applyMutex);
        entry = std::thread([this] { command(platform::kButtonOk); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(value(525), "8080");  // still held off
        EXPECT_TRUE(journal_->all().empty());
    }
    entry.join();
    EXPECT_EQ(value(525), "9090");
    EXPECT_EQ(model_->webPort, 9090);
}

// However OK and the shutdown interleave, no server is left behind and every
// started one is stopped.
TEST_F(TrayDialogConcurrency, ReplacementRacingTheShutdownLeavesNoServer) {
    for (int round = 0; round < 20; ++round) {
        resetWebServerSeam();
        journal_ = std::make_shared<apptest::ServerJournal>();
        setWebServerFactory([journal = journal_] { return std::make_unique<apptest::RecordingWebServer>(journal); });
        ASSERT_TRUE(startWebServer(application_, 8080, "127.0.0.1"));
        std::atomic<bool> go{false};
        std::thread entry([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 20; ++n) replaceWebServer(application_, 8080 + n, "127.0.0.1");
        });
        go.store(true);
        shutDownWebServer();
        entry.join();
        EXPECT_EQ(shell::webServer.load(), nullptr);
        int running = 0;
        for (const auto& event : journal_->all()) {
            running += event == "stop" ? -1 : 1;
            ASSERT_GE(running, 0);
            ASSERT_LE(running, 1);
        }
        EXPECT_EQ(running, 0) << round;
    }
}

}  // namespace
