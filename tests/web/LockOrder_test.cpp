// SPDX-License-Identifier: GPL-3.0-or-later
// The main locks are taken in one order: a server's lock, the settings lock,
// the encoder host's apply lock, the settings file's lock. In the builds with
// tests, taking one of them while a later one is held ends a test program and
// names both; the program logs it once and goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/LockOrderLog.h"
#include "core/InstanceConfig.h"
#include "params/SettingsLock.h"
#include "tests/support/LogCapture.h"
#include "tests/app/RefreshSupport.h"
#include "web/server/ServerLock.h"

namespace {

using namespace std::chrono_literals;

enum class Lock { Server, Settings, Apply, SettingsFile };

// The real locks: a server's, the program's settings lock, a model's apply lock and its tree's file lock.
struct MainLocks {
    web::ServerLock server;
    refreshtest::RefreshModel model;

    void take(Lock which) {
        switch (which) {
            case Lock::Server: ASSERT_TRUE(server.lockWithin(1s)); break;
            case Lock::Settings: ASSERT_TRUE(settingsLock().lockWithin(1s)); break;
            case Lock::Apply: model.model->encoderHost->applyMutex.lock(); break;
            case Lock::SettingsFile: ASSERT_TRUE(model.tree->settingsFileLock.lockWithin(1s)); break;
        }
    }
    void release(Lock which) {
        switch (which) {
            case Lock::Server: server.unlock(); break;
            case Lock::Settings: settingsLock().unlock(); break;
            case Lock::Apply: model.model->encoderHost->applyMutex.unlock(); break;
            case Lock::SettingsFile: model.tree->settingsFileLock.unlock(); break;
        }
    }
};

TEST(LockOrder, TheMainLocksInTheirOrderAndTheApplyLockAgain) {
    MainLocks locks;
    locks.take(Lock::Server);
    locks.take(Lock::Settings);
    locks.take(Lock::Apply);
    locks.take(Lock::Apply);
    locks.take(Lock::SettingsFile);
    locks.release(Lock::SettingsFile);
    locks.release(Lock::Apply);
    locks.release(Lock::Apply);
    locks.release(Lock::Settings);
    locks.release(Lock::Server);
    // Each alone, and a later one let go before an earlier one is taken.
    locks.take(Lock::SettingsFile);
    locks.release(Lock::SettingsFile);
    locks.take(Lock::Apply);
    locks.release(Lock::Apply);
    locks.take(Lock::Settings);
    locks.release(Lock::Settings);
    locks.take(Lock::Server);
    locks.release(Lock::Server);
}

struct Inversion {
    const char* name;
    Lock held;
    Lock taken;
    const char* message;
};

class LockOrderInversion : public ::testing::TestWithParam<Inversion> {};

TEST_P(LockOrderInversion, EndsATestProgramNamingBothLocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Inversion inversion = GetParam();
    EXPECT_DEATH(
        {
            MainLocks locks;
            locks.take(inversion.held);
            locks.take(inversion.taken);
        },
        inversion.message);
}

// The program's own handler, in a process of its own: the break is one
// critical line naming both locks, however often it happens, and each take
// goes on.
TEST_P(LockOrderInversion, TheProgramLogsItOnceAndGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Inversion inversion = GetParam();
    EXPECT_EXIT(
        {
            auto config = std::make_shared<TessarelInstanceConfig>();
            testsupport::LogCapture log(*config);
            logLockOrderBreaks(config);
            {
                MainLocks locks;
                for (int pass = 0; pass < 3; ++pass) {
                    locks.take(inversion.held);
                    locks.take(inversion.taken);
                    locks.release(inversion.taken);
                    locks.release(inversion.held);
                }
            }
            const auto lines = log.flush();
            int found = 0;
            for (const auto& line : lines) {
                if (line.level == TessarelLogger::LevelCritical && line.text == inversion.message) ++found;
                std::fprintf(stderr, "logged %d: %s\n", line.level, line.text.c_str());
            }
            std::fflush(stderr);
            _exit(found == 1 && !lines.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    EachPair, LockOrderInversion,
    ::testing::Values(
        Inversion{"ServerAfterSettings", Lock::Settings, Lock::Server,
                  "Lock order broken: the server lock taken while the settings lock is held"},
        Inversion{"ServerAfterApply", Lock::Apply, Lock::Server,
                  "Lock order broken: the server lock taken while the apply lock is held"},
        Inversion{"SettingsAfterApply", Lock::Apply, Lock::Settings,
                  "Lock order broken: the settings lock taken while the apply lock is held"},
        Inversion{"SettingsAfterSettingsFile", Lock::SettingsFile, Lock::Settings,
                  "Lock order broken: the settings lock taken while the settings-file lock is held"},
        Inversion{"ApplyAfterSettingsFile", Lock::SettingsFile, Lock::Apply,
                  "Lock order broken: the apply lock taken while the settings-file lock is held"}),
    [](const ::testing::TestParamInfo<Inversion>& info) { return std::string(info.param.name); });

}  // namespace
