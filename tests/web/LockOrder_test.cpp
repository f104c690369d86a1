// SPDX-License-Identifier: GPL-3.0-or-later
// The main locks are taken in one order: a server's lock, the settings lock,
// the encoder host's apply lock. In the builds with tests, taking one of them
// while a later one is held ends the program and names both.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "params/SettingsLock.h"
#include "tests/app/RefreshSupport.h"
#include "web/server/ServerLock.h"

namespace {

using namespace std::chrono_literals;

enum class Lock { Server, Settings, Apply };

// The real locks: a server's, the program's settings lock and a model's apply lock.
struct MainLocks {
    web::ServerLock server;
    refreshtest::RefreshModel model;

    void take(Lock which) {
        switch (which) {
            case Lock::Server: ASSERT_TRUE(server.lockWithin(1s)); break;
            case Lock::Settings: ASSERT_TRUE(settingsLock().lockWithin(1s)); break;
            case Lock::Apply: model.model->encoderHost->applyMutex.lock(); break;
        }
    }
    void release(Lock which) {
        switch (which) {
            case Lock::Server: server.unlock(); break;
            case Lock::Settings: settingsLock().unlock(); break;
            case Lock::Apply: model.model->encoderHost->applyMutex.unlock(); break;
        }
    }
};

TEST(LockOrder, TheMainLocksInTheirOrderAndTheApplyLockAgain) {
    MainLocks locks;
    locks.take(Lock::Server);
    locks.take(Lock::Settings);
    locks.take(Lock::Apply);
    locks.take(Lock::Apply);
    locks.release(Lock::Apply);
    locks.release(Lock::Apply);
    locks.release(Lock::Settings);
    locks.release(Lock::Server);
    // Each alone, and a later one let go before an earlier one is taken.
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

TEST_P(LockOrderInversion, EndsTheProgramNamingBothLocks) {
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

INSTANTIATE_TEST_SUITE_P(
    EachPair, LockOrderInversion,
    ::testing::Values(
        Inversion{"ServerAfterSettings", Lock::Settings, Lock::Server,
                  "Lock order broken: the server lock taken while the settings lock is held"},
        Inversion{"ServerAfterApply", Lock::Apply, Lock::Server,
                  "Lock order broken: the server lock taken while the apply lock is held"},
        Inversion{"SettingsAfterApply", Lock::Apply, Lock::Settings,
                  "Lock order broken: the settings lock taken while the apply lock is held"}),
    [](const ::testing::TestParamInfo<Inversion>& info) { return std::string(info.param.name); });

}  // namespace
