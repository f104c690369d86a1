// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's autosave with a shortened interval, on the real model root:
// a stand-in save that counts, fails, blocks or throws, and the real one.
#include "web/server/AutoSave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ModelCommon.h"
#include "params/SettingsLock.h"
#include "app/WebServerSeam.h"
#include "core/LastError.h"
#include "params/Param.h"
#include "params/SettingsFile.h"
#include "params/SettingsFileSystem.h"
#include "tests/app/RefreshSupport.h"
#include "tests/support/Files.h"
#include "web/server/HttpServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = 300ms;

// Counts the saves and when they began; can be made to fail, to wait for a
// release, or to throw.
struct SaveStandIn {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> begun;
    int failures = 0;  // the next this many saves fail
    bool hold = false;
    bool throwNext = false;

    web::SettingsSaver saver() {
        return [this](ParamTree&, ModelCommon&) {
            std::unique_lock lock(mutex);
            begun.push_back(Clock::now());
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            if (throwNext) throw std::runtime_error("save stand-in");
            if (failures > 0) {
                --failures;
                return false;
            }
            return true;
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return static_cast<int>(begun.size());
    }
    Clock::time_point last() {
        std::lock_guard lock(mutex);
        return begun.back();
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
};

class AutoSaveTest : public ::testing::Test {
protected:
    AutoSaveTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        model_.model->settingsLoaded.store(1);
    }
    void TearDown() override {
        standIn_.release();
        if (server_) server_->stop();
    }
    web::ServerOptions options(web::SettingsSaver saver = {}) {
        web::ServerOptions o;
        o.autoSaveInterval = kInterval;
        o.settingsLockTimeout = 100ms;
        o.saveSettings = saver ? std::move(saver) : standIn_.saver();
        return o;
    }
    // Port 0: no listener, the autosave runs all the same.
    void startServer(web::ServerOptions o) {
        server_ = std::make_unique<web::HttpServer>(nullptr, std::move(o));
        server_->start(model_.app, 0, "127.0.0.1");
    }
    void startServer() { startServer(options()); }
    // Proves an absence: long enough for any save the flag still asks for to
    // have begun, so that a count read after it is final.
    static void settle() { std::this_thread::sleep_for(3 * kInterval); }

    refreshtest::RefreshModel model_;
    SaveStandIn standIn_;
    std::unique_ptr<web::HttpServer> server_;
};

TEST_F(AutoSaveTest, OneChangeGivesOneSaveAfterTheInterval) {
    startServer();
    settle();
    EXPECT_EQ(standIn_.count(), 0);  // no change, no save
    const auto marked = Clock::now();
    server_->markSettingsChanged(0);
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 1; }));
    EXPECT_GE(standIn_.last() - marked, kInterval);
    EXPECT_EQ(server_->settingsDirty.load(), 0);
    settle();
    EXPECT_EQ(standIn_.count(), 1);
}

// Every save comes a full interval after the change before it. A busy
// machine may hold a change back that long, which lets a save in; without
// such a gap the burst gives one save.
TEST_F(AutoSaveTest, ABurstOfChangesGivesOneSaveAfterTheLast) {
    startServer();
    // Each change happens between its two stamps.
    using Mark = std::pair<Clock::time_point, Clock::time_point>;
    std::vector<Mark> marks;
    for (int i = 0; i < 20; ++i) {
        const auto before = Clock::now();
        server_->markSettingsChanged(0);
        marks.emplace_back(before, Clock::now());
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() > 0 && standIn_.last() > marks.back().second; }));
    settle();
    std::vector<Clock::time_point> saves;
    {
        std::lock_guard lock(standIn_.mutex);
        saves = standIn_.begun;
    }
    bool gap = false;
    for (size_t i = 1; i < marks.size(); ++i) gap = gap || marks[i].second - marks[i - 1].first >= kInterval;
    if (!gap) {
        EXPECT_EQ(saves.size(), 1u);
    }
    for (const Clock::time_point save : saves) {
        // The last change surely made before the save.
        const Mark* last = nullptr;
        for (const auto& mark : marks)
            if (mark.second <= save) last = &mark;
        ASSERT_NE(last, nullptr);
        EXPECT_GE(save - last->first, kInterval);
    }
    EXPECT_GE(saves.back() - marks.back().first, kInterval);
}

TEST_F(AutoSaveTest, AChangeDuringASaveGivesASecondSave) {
    standIn_.hold = true;
    startServer();
    server_->markSettingsChanged(0);
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 1; }));
    server_->markSettingsChanged(0);
    standIn_.release();
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 2; }));
    settle();
    EXPECT_EQ(standIn_.count(), 2);
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(AutoSaveTest, IndexesOtherThanRowZeroAreIgnored) {
    startServer();
    server_->markSettingsChanged(1);
    settle();
    EXPECT_EQ(standIn_.count(), 0);
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(AutoSaveTest, NothingIsSavedBeforeTheSettingsWereLoaded) {
    model_.model->settingsLoaded.store(0);
    startServer();
    server_->markSettingsChanged(0);
    settle();
    EXPECT_EQ(standIn_.count(), 0);
    EXPECT_EQ(server_->settingsDirty.load(), 0);
}

TEST_F(AutoSaveTest, AFailedSaveIsRetriedAfterTheNextInterval) {
    standIn_.failures = 1;
    startServer();
    server_->markSettingsChanged(0);
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 1; }));
    const auto failed = standIn_.last();
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 2; }));
    EXPECT_GE(standIn_.last() - failed, kInterval);
    ASSERT_TRUE(apptest::eventually([&] { return server_->settingsDirty.load() == 0; }));
    settle();
    EXPECT_EQ(standIn_.count(), 2);
}

TEST_F(AutoSaveTest, AHeldSettingsLockSkipsTheSaveUntilItIsFree) {
    startServer();
    ASSERT_TRUE(settingsLock().lockWithin(1s));
    server_->markSettingsChanged(0);
    // Proves an absence: several intervals, each timing out on the lock, save nothing.
    std::this_thread::sleep_for(4 * kInterval);
    EXPECT_EQ(standIn_.count(), 0);
    // Set again after each attempt (it is 0 only while an attempt waits for the lock).
    EXPECT_TRUE(apptest::eventually([&] { return server_->settingsDirty.load() == 1; }));
    settingsLock().unlock();
    ASSERT_TRUE(apptest::eventually([&] { return standIn_.count() == 1; }));
    ASSERT_TRUE(apptest::eventually([&] { return server_->settingsDirty.load() == 0; }));
}

TEST_F(AutoSaveTest, AThrowingSaveIsReportedOnceAndEndsTheThread) {
    standIn_.throwNext = true;
    startServer();
    ASSERT_TRUE(apptest::eventually([] { return apptest::threadsNamed("HTTP AutoSave") == 1; }));
    LastError::clear();
    testing::internal::CaptureStderr();
    server_->markSettingsChanged(0);
    EXPECT_TRUE(apptest::noThreadNamed("HTTP AutoSave"));
    const std::string reports = testing::internal::GetCapturedStderr();
    const std::string head = "HTTP AutoSave\n";
    EXPECT_NE(reports.find(head), std::string::npos) << reports;
    EXPECT_EQ(reports.find(head), reports.rfind(head)) << reports;
    const LastError::Snapshot e = LastError::read();
    EXPECT_EQ(e.code, LastError::Fatal);
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(standIn_.count(), 1);
    // The change it did not write is left for the owner's save.
    EXPECT_EQ(server_->settingsDirty.load(), 1);
    server_->markSettingsChanged(0);
    settle();
    EXPECT_EQ(standIn_.count(), 1);
}

// Through the shell's seam, as the main worker shuts the server down.
TEST_F(AutoSaveTest, AStopDuringTheWaitLeavesTheChangeForTheOwner) {
    web::HttpServer* made = nullptr;
    setWebServerFactory([&]() -> std::unique_ptr<WebServerSeam> {
        web::ServerOptions o = options();
        o.autoSaveInterval = 60s;  // a stop that waited it out would be plain
        auto server = std::make_unique<web::HttpServer>(nullptr, o);
        made = server.get();
        return server;
    });
    startWebServer(model_.app, 0, "127.0.0.1");
    ASSERT_NE(made, nullptr);
    made->markSettingsChanged(0);
    const auto begin = Clock::now();
    EXPECT_TRUE(shutDownWebServer());
    EXPECT_LT(Clock::now() - begin, 10s);
    EXPECT_EQ(standIn_.count(), 0);
    resetWebServerSeam();
}

// The real save on a model root in a temporary folder.
TEST_F(AutoSaveTest, TheRealSaveWritesTheChangedParameter) {
    startServer(options(web::saveInstanceSettings));
    ASSERT_EQ(model_.param(4121).setValueText(0, "127.0.0.1 10.1.2.3"), SetResult::Changed);
    server_->markSettingsChanged(0);
    const std::string file = model_.model->settingsPaths->userFile;
    ASSERT_TRUE(apptest::eventually([&] {
        return testsupport::readFile(file).find("WebWhite=127.0.0.1 10.1.2.3") != std::string::npos;
    }));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(apptest::eventually([&] { return server_->settingsDirty.load() == 0; }));
}

TEST_F(AutoSaveTest, AFailedRealSaveKeepsTheOldFileAndTheNextIntervalWritesIt) {
    FaultInjectingFileSystem files;
    std::atomic<int> saves{0};
    startServer(options([&](ParamTree& tree, ModelCommon& model) {
        ++saves;
        return saveSettingsFile(tree, *model.settingsPaths, *model.config, files);
    }));
    const std::string file = model_.model->settingsPaths->userFile;
    ASSERT_EQ(model_.param(4121).setValueText(0, "127.0.0.1 10.0.0.1"), SetResult::Changed);
    server_->markSettingsChanged(0);
    ASSERT_TRUE(apptest::eventually([&] { return testsupport::readFile(file).find("10.0.0.1") != std::string::npos; }));
    ASSERT_TRUE(apptest::eventually([&] { return server_->settingsDirty.load() == 0; }));
    const std::string old = testsupport::readFile(file);

    files.failAt(FileStep::Rename, EIO);
    ASSERT_EQ(model_.param(4121).setValueText(0, "127.0.0.1 10.0.0.2"), SetResult::Changed);
    const int before = saves.load();
    server_->markSettingsChanged(0);
    ASSERT_TRUE(apptest::eventually([&] { return saves.load() == before + 1; }));
    EXPECT_EQ(testsupport::readFile(file), old);
    ASSERT_TRUE(apptest::eventually([&] { return saves.load() == before + 2; }));
    ASSERT_TRUE(apptest::eventually(
        [&] { return testsupport::readFile(file).find("WebWhite=127.0.0.1 10.0.0.2") != std::string::npos; }));
    EXPECT_TRUE(model_.log.anyContains("Failed to save settings to"));
    server_->stop();  // before the file system the save uses goes
}

}  // namespace

// Changes every 20 ms never rest for the interval: the limit saves them all the
// same, through the real save, and each save waits out the limit.
TEST_F(AutoSaveTest, ChangesThatNeverRestAreSavedWithinTheLimit) {
    constexpr auto kLimit = 400ms;
    std::mutex mutex;
    std::vector<Clock::time_point> saves;
    web::ServerOptions o = options([&](ParamTree& tree, ModelCommon& model) {
        {
            std::lock_guard lock(mutex);
            saves.push_back(Clock::now());
        }
        return web::saveInstanceSettings(tree, model);
    });
    o.autoSaveInterval = 60s;
    o.autoSaveLimit = kLimit;
    o.settingsLockTimeout = 2s;
    startServer(o);
    const std::string file = model_.model->settingsPaths->userFile;
    std::atomic<bool> done{false};
    const auto begin = Clock::now();
    std::thread changer([&] {
        for (int i = 0; !done.load(); ++i) {
            {
                std::lock_guard lock(settingsLock());
                model_.param(4121).setValueText(0, "127.0.0.1 10.0.0." + std::to_string(1 + i % 200));
            }
            server_->markSettingsChanged(0);
            std::this_thread::sleep_for(20ms);
        }
    });
    const bool written = apptest::eventually([&] {
        std::lock_guard lock(mutex);
        return saves.size() >= 2 && testsupport::readFile(file).find("WebWhite=127.0.0.1 10.0.0.") != std::string::npos;
    });
    done.store(true);
    changer.join();
    const auto end = Clock::now();
    server_->stop();
    ASSERT_TRUE(written);
    std::lock_guard lock(mutex);
    EXPECT_GE(saves.front() - begin, kLimit);
    for (std::size_t i = 1; i < saves.size(); ++i) EXPECT_GE(saves[i] - saves[i - 1], kLimit) << i;
    EXPECT_LE(saves.size(), std::size_t((end - begin) / kLimit) + 1);
}
