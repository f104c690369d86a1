// SPDX-License-Identifier: GPL-3.0-or-later
// The model root: its fresh values, the first apply, and the order in which it
// builds and takes down the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/ModelCommon.h"
#include "core/InstanceConfig.h"
#include "tests/app/ModelTestSupport.h"
#include "web/content/InterfaceSampleHook.h"

using namespace apptest;
using namespace std::chrono_literals;

TEST(ModelRoot, FreshModelHoldsItsDefaults) {
    TestModel t;
    ModelCommon& m = *t.model;
    EXPECT_EQ(m.webEnabled, 1);
    EXPECT_EQ(m.webPort, 8080);
    EXPECT_STREQ(m.allowedAddresses, "127.0.0.1");
    EXPECT_TRUE(m.webServerShouldRun());
    EXPECT_EQ(m.settingsLoaded.load(), 0);
    EXPECT_EQ(m.webFlag.load(), 0);

    const EngineSettings& s = t.settings();
    for (int n = 0; n < kDestinationRows; ++n) {
        EXPECT_EQ(s.destinationEnabled[n], 0);
        EXPECT_EQ(s.destinationPort[n], 8854);
        EXPECT_EQ(s.destinationInterface[n], -1);
        EXPECT_STREQ(s.destinationHost[n], "");
    }
    EXPECT_EQ(s.encoderEnabled, 1);
    EXPECT_EQ(s.streamFormat, 3);
    EXPECT_EQ(s.bitrate, 320);
    EXPECT_EQ(s.legacyBitrate, 320);
    EXPECT_EQ(s.redundancyK, 64);
    EXPECT_EQ(s.redundancyM, 4);
    EXPECT_EQ(s.rateLimitEnabled, 1);
    EXPECT_EQ(s.rateLimitMargin, 100);
    EXPECT_EQ(s.soundcardIndex, -1);
    EXPECT_EQ(s.sampleRate, 192000);
    EXPECT_FLOAT_EQ(s.resetInterval, 0.5f);
    EXPECT_FLOAT_EQ(s.inputGain, 1.0f);
    EXPECT_EQ(s.tiltEnabled, 0);
    EXPECT_FLOAT_EQ(s.tiltRc, 5.0f);
    EXPECT_EQ(s.gpsEnabled, 0);
    EXPECT_EQ(s.nmeaPort, -1);
    EXPECT_FLOAT_EQ(s.pulseDelay, 0.05f);

    const EncoderHost& h = t.host();
    EXPECT_EQ(h.appliedEnabled, 0);
    EXPECT_EQ(h.appliedFormat, -1);
    EXPECT_FLOAT_EQ(h.appliedGain, -1.0f);
    EXPECT_EQ(h.appliedBitrate, -1);
    EXPECT_FLOAT_EQ(h.appliedResetInterval, -1.0f);
    EXPECT_EQ(h.appliedProtection, 0);
    EXPECT_EQ(h.appliedK, 0);
    EXPECT_EQ(h.appliedM, 0);
    EXPECT_EQ(h.appliedRateLimit, 0);
    EXPECT_EQ(h.appliedTilt, 0);
    EXPECT_FLOAT_EQ(h.appliedTiltRc, 5.0f);
    EXPECT_EQ(h.appliedGps, 0);
    EXPECT_EQ(h.appliedNmeaPort, -1);
    EXPECT_STREQ(h.appliedNmeaDevice, "");
    EXPECT_FLOAT_EQ(h.appliedPulseDelay, 0.0f);
    EXPECT_EQ(h.appliedSoundcard, -2);
    EXPECT_EQ(h.appliedSampleRate, -1);
    for (int n = 0; n < kDestinationRows; ++n) {
        EXPECT_EQ(h.appliedDestinationOn[n], 0);
        EXPECT_EQ(h.appliedDestinationPort[n], -1);
        EXPECT_EQ(h.appliedDestinationInterface[n], -1);
        EXPECT_EQ(h.destinationId[n], -1);
        EXPECT_STREQ(h.appliedDestinationHost[n], "");
    }
    EXPECT_EQ(h.paramTree.load(), nullptr);
    EXPECT_EQ(t.model->config->controller.load(), static_cast<TessarelStandaloneController*>(&t.controller()));

    m.webEnabled = 0;
    EXPECT_FALSE(m.webServerShouldRun());
}

TEST(ModelRoot, FirstApplySelectsTheSoundCardOnceAndARepeatDoesNothing) {
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    t.settings().destinationEnabled[0] = 1;
    std::strcpy(t.settings().destinationHost[0], "127.0.0.1");
    t.stream().gpsRestart = false;

    t.apply();
    ASSERT_EQ(t.source->createdFor, std::vector<int>{-1});
    EXPECT_EQ(t.source->gpsRestartAt, std::vector<bool>{true});
    const int id = t.host().destinationId[0];
    EXPECT_GE(id, 0);
    ASSERT_TRUE(eventually([&] { return t.source->startCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds() == std::vector<int32_t>{id}; }));

    t.stream().gpsRestart = false;
    t.apply();
    EXPECT_EQ(t.source->createdFor.size(), 1u);
    EXPECT_EQ(t.host().destinationId[0], id);
    EXPECT_EQ(t.sender().pendingCommandCount(), 0u);
    EXPECT_FALSE(t.stream().gpsRestart.load());
    EXPECT_EQ(t.controller().event.count(), 0);
    EXPECT_EQ(log.countStartingWith("Changing soundcard"), 0u);
    EXPECT_EQ(t.source->startCount(), 1);
}

TEST(ModelRoot, ExtraRootFindsTheRequestThreadRunning) {
    TestModel first;
    LogRecorder log;
    TestModel second(1ms, [&](ModelOptions& options) {
        options.onConfigCreated = [&](const std::shared_ptr<TessarelInstanceConfig>& config) {
            log.attach(*config);
            config->logger().setEnabled(true);
        };
    });
    EXPECT_TRUE(log.waitFor("Starting portaudiowrapper, but already started!"));
    EXPECT_EQ(log.count("Starting portaudiowrapper, but already started!"), 1u);
}

// The model root builds the engine and takes it down in a fixed order; the
// source here is the real sound-card source on the fake PortAudio.
TEST(ModelRoot, BuildsAndTakesDownInOrder) {
    useFakeInputDevice();
    fakepa::clearCalls();
    TempFolder folder("tessarel-order");
    LogRecorder log;
    std::weak_ptr<TessarelInstanceConfig> weakConfig;
    std::mutex stepsMutex;
    std::vector<std::string> steps;
    std::vector<std::string> failures;
    size_t linesAtPortaudio = 99;
    bool loggingOnAtPortaudio = true;
    bool loggingOnAtHost = false;
    bool configAliveAtDetach = false;
    bool configGoneAfterRelease = false;
    bool controllerThreadGoneAtShutdown = false;

    ModelOptions options = optionsIn(folder);
    options.controller.sender.addPause = 1ms;
    options.onConfigCreated = [&](const std::shared_ptr<TessarelInstanceConfig>& config) {
        weakConfig = config;
        log.attach(*config);
    };
    options.onStep = [&](std::string_view step) {
        std::lock_guard lock(stepsMutex);
        steps.emplace_back(step);
        auto config = weakConfig.lock();
        if (step == "portaudio started") {
            linesAtPortaudio = log.lines().size();
            loggingOnAtPortaudio = config->logger().isEnabled();
        } else if (step == "encoder host built") {
            loggingOnAtHost = config->logger().isEnabled();
        } else if (step == "portaudio detached") {
            configAliveAtDetach = config != nullptr;
        } else if (step == "configuration released") {
            configGoneAfterRelease = weakConfig.expired();
        }
    };
    log.onRecord([&](const LogRecorder::Line& line) {
        // Were the thread still running here, it would wait for its event and stay.
        if (line.level == TessarelLogger::ControlShutdown) controllerThreadGoneAtShutdown = noThreadNamed("controller", 500ms);
    });

    auto model = std::make_unique<ModelCommon>(0, std::move(options));
    EXPECT_EQ(linesAtPortaudio, 0u);
    EXPECT_FALSE(loggingOnAtPortaudio);
    EXPECT_TRUE(loggingOnAtHost);
    ASSERT_TRUE(log.waitFor("Starting Tessarel 4.0.1 / build b80e6f37"));

    auto raw = std::dynamic_pointer_cast<InterfaceSampleHook>(model->config->sampleHook(0));
    auto gained = std::dynamic_pointer_cast<InterfaceSampleHook>(model->config->sampleHook(1));
    ASSERT_TRUE(raw && gained);
    EXPECT_EQ(raw->ring(), model->encoderHost->rawHistory);
    EXPECT_EQ(gained->ring(), model->encoderHost->gainedHistory);
    EXPECT_TRUE(gained->ring()->eventsEnabled);
    EXPECT_FALSE(raw->ring()->eventsEnabled);

    // Start the encoder on the fake card and wait until its stream runs.
    model->engineSettings->soundcardIndex = 0;
    model->encoderHost->applyStreamSettings();
    auto started = [] {
        const auto names = fakepa::callNames();
        return std::count(names.begin(), names.end(), "Pa_StartStream") >= 1;
    };
    ASSERT_TRUE(eventually(started));
    EXPECT_GE(threadsNamed("controller"), 1);

    model.reset();

    const std::vector<std::string> expectedSteps = {
        "portaudio started",     "encoder host built",   "interfaces built",  "encoder host released",
        "engine settings released", "interfaces released", "portaudio detached", "configuration released",
        "status released"};
    EXPECT_EQ(steps, expectedSteps);
    EXPECT_TRUE(configAliveAtDetach);
    EXPECT_TRUE(configGoneAfterRelease);
    EXPECT_TRUE(controllerThreadGoneAtShutdown);

    const auto lines = log.lines();
    auto shutdown = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.level == TessarelLogger::ControlShutdown; });
    ASSERT_NE(shutdown, lines.end());
    EXPECT_EQ(shutdown + 1, lines.end()) << "nothing reaches a sink after the shutdown";
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("Closing soundcard stream"), std::string::npos);
        EXPECT_EQ(line.text.find("Soundcard callback loop stopped"), std::string::npos);
    }
    // The stream's stop and close come after the logger's shutdown.
    const auto calls = fakepa::callNames();
    auto lastOf = [&](const char* name) {
        for (size_t i = calls.size(); i-- > 0;)
            if (calls[i] == name) return long(i);
        return -1L;
    };
    ASSERT_GE(lastOf("Pa_StopStream"), 0);
    ASSERT_GE(lastOf("Pa_CloseStream"), 0);
    EXPECT_GE(size_t(lastOf("Pa_StopStream")), shutdown->fakeCalls);
    EXPECT_GE(size_t(lastOf("Pa_CloseStream")), shutdown->fakeCalls);

    for (const char* name : {"controller", "TRP.send", "TRP.socket", "soundcard", "encode", "demodulator"})
        EXPECT_TRUE(noThreadNamed(name)) << name;
}
