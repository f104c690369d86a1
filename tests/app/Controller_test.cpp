// SPDX-License-Identifier: GPL-3.0-or-later
// The controller thread starts and stops the source only on changes of the
// enabled flag; the first controller prepares the transforms, the last frees them.
#include <gtest/gtest.h>

#include <cstring>

#include "app/Controller.h"
#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "demod/RealFft.h"
#include "tests/app/ModelTestSupport.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

struct ControllerRig {
    ControllerRig() {
        log.attach(config);
        config.logger().setEnabled(true);
        controller = std::make_unique<TessarelStandaloneEncoderController>(&config, gatedControllerOptions(source, 1ms));
    }
    ~ControllerRig() { controller.reset(); }

    void set(bool enabled, int posts = 1) {
        controller->enabled.exchange(enabled);
        controller->event.post(uint32_t(posts));
    }
    // Every post taken and acted on.
    bool idle() {
        return eventually([&] { return controller->event.count() == 0; });
    }

    TessarelInstanceConfig config;
    LogRecorder log;
    std::shared_ptr<SourceRecord> source = std::make_shared<SourceRecord>();
    std::unique_ptr<TessarelStandaloneEncoderController> controller;
};

constexpr const char* kNoSource = "Attempt to enable Tessarel without setting source mode!";

}  // namespace

TEST(Controller, OnlyAChangeOfTheEnabledFlagStartsOrStopsTheSource) {
    ControllerRig rig;
    rig.controller->changeSoundcard(2);
    EXPECT_EQ(rig.source->createdFor, std::vector<int>{2});
    rig.controller->start();

    rig.set(true, 3);
    ASSERT_TRUE(rig.idle());
    ASSERT_TRUE(eventually([&] { return rig.source->startCount() == 1; }));

    // Off and on again while the thread is busy: it never sees the off.
    rig.source->setHold(true);
    rig.set(false);
    ASSERT_TRUE(eventually([&] { return rig.source->stopCount() == 1; }));
    rig.set(true);
    ASSERT_TRUE(eventually([&] { return rig.source->startCount() == 2; }));  // held in start
    rig.set(false);
    rig.set(true);
    rig.source->setHold(false);
    ASSERT_TRUE(rig.idle());
    // Proves that nothing follows: a start or stop still due would come within this.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.source->startCount(), 2);
    EXPECT_EQ(rig.source->stopCount(), 1);

    // A second start is refused; stop and join may be repeated.
    rig.controller->start();
    EXPECT_TRUE(rig.log.waitFor("Controller thread already started"));
    rig.controller->stop();
    rig.controller->join();
    rig.controller->stop();
    EXPECT_EQ(rig.controller->event.count(), 0);
    rig.controller->join();
    EXPECT_TRUE(noThreadNamed("controller"));
}

// The sound-card stream reaches the controller only through the link the
// controller registers in the configuration.
TEST(Controller, ASoundcardGiveUpEndsTheThreadOnceAndALaterOneDoesNothing) {
    ControllerRig rig;
    ControllerLink* link = rig.config.controller.load();
    ASSERT_EQ(link, static_cast<ControllerLink*>(rig.controller.get()));
    rig.controller->start();
    link->releaseAfterSoundcardFailure();
    EXPECT_FALSE(rig.controller->running.load());
    ASSERT_TRUE(noThreadNamed("controller"));
    // The thread may have ended before taking the wake-up; either way no second one follows.
    const int32_t posts = rig.controller->event.count();
    EXPECT_LE(posts, 1);
    link->releaseAfterSoundcardFailure();
    EXPECT_EQ(rig.controller->event.count(), posts);
    rig.controller->join();
}

TEST(Controller, WithoutASourceEnablingOnlyReports) {
    ControllerRig rig;
    rig.controller->start();
    rig.set(true);
    ASSERT_TRUE(rig.log.waitFor(kNoSource));
    rig.set(false);
    ASSERT_TRUE(rig.idle());
    rig.set(false);
    ASSERT_TRUE(rig.idle());
    EXPECT_EQ(rig.log.count(kNoSource), 1u);
    rig.controller->setSoundcardFailureMode(true);
    EXPECT_TRUE(rig.log.waitFor("Attempt to change soundcard failure mode without setting source mode!"));
}

TEST(Controller, DestructionStopsTheRunningSourceBeforeTheSenderGoes) {
    ControllerRig rig;
    int senderThreadsAtStop = -1;
    rig.source->onStop = [&] { senderThreadsAtStop = threadsNamed("TRP.send") + threadsNamed("TRP.socket"); };
    rig.controller->changeSoundcard(0);
    rig.controller->start();
    rig.set(true);
    ASSERT_TRUE(eventually([&] { return rig.source->startCount() == 1; }));
    // A thread takes its name once it runs, which on a loaded machine may be late.
    ASSERT_TRUE(eventually([] { return threadsNamed("TRP.send") + threadsNamed("TRP.socket") >= 2; }));
    rig.controller.reset();
    EXPECT_EQ(rig.source->stopCount(), 1);
    EXPECT_GE(senderThreadsAtStop, 2);
    for (const char* name : {"TRP.send", "TRP.socket", "controller"}) EXPECT_TRUE(noThreadNamed(name)) << name;
    EXPECT_EQ(rig.config.controller.load(), nullptr);
}

TEST(Controller, TheFirstControllerPreparesTheTransformsAndTheLastFreesThem) {
    ASSERT_EQ(TessarelStandaloneController::liveControllers(), 0);
    realfft::tearDownTransforms();
    {
        ControllerRig first;
        EXPECT_TRUE(realfft::isSetUp(1) && realfft::isSetUp(12) && realfft::isSetUp(16));
        const int made = realfft::plansMade();
        {
            ControllerRig second;
            EXPECT_EQ(realfft::plansMade(), made);
            EXPECT_EQ(TessarelStandaloneController::liveControllers(), 2);
        }
        EXPECT_TRUE(realfft::isSetUp(12));
    }
    EXPECT_EQ(TessarelStandaloneController::liveControllers(), 0);
    for (int order = realfft::kMinOrder; order <= realfft::kMaxOrder; ++order) EXPECT_FALSE(realfft::isSetUp(order));
}

TEST(Controller, AFailedTransformOrderIsFatalAndTheOthersAreStillPrepared) {
    ASSERT_EQ(TessarelStandaloneController::liveControllers(), 0);
    LastError::clear();
    realfft::failNextSetUp(7);
    {
        ControllerRig rig;
        for (int order = realfft::kMinOrder; order <= realfft::kMaxOrder; ++order)
            EXPECT_EQ(realfft::isSetUp(order), order != 7) << order;
        const LastError::Snapshot error = LastError::read();
        EXPECT_STREQ(error.text, "ippsFFTInitAlloc_R_32f failed, unable to proceed.");
        EXPECT_EQ(error.code, LastError::Fatal);
        EXPECT_TRUE(error.fatal);
        // The controller goes on: its thread and sender work.
        rig.controller->changeSoundcard(0);
        rig.controller->start();
        rig.set(true);
        EXPECT_TRUE(eventually([&] { return rig.source->startCount() == 1; }));
    }
    LastError::clear();
}
