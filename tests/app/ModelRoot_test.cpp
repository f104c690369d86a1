// SPDX-License-Identifier: GPL-3.0-or-later
// The model root: its fresh values, the first apply, and the order in which it
// builds and takes down the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "app/ModelCommon.h"
#include "core/InstanceConfig.h"
#include "tests/app/ModelTestSupport.h"
#include "web/content/InterfaceSampleHook.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

// One form for every kind of field, so that a table can hold them all.
template <typename V>
std::string text(const V& value) {
    std::ostringstream out;
    // A char pointer falls through to the last branch and prints as text, while any other pointer
    // prints as an address, so null and the controller can be compared as strings. A uint8_t would
    // otherwise be written as a character. Nine digits tell any two floats apart: 0.05f gives
    // 0.0500000007, which is why the expected pulse delay goes through text() too instead of being
    // written as "0.05".
    if constexpr (std::is_pointer_v<V> && !std::is_same_v<V, const char*> && !std::is_same_v<V, char*>)
        out << static_cast<const void*>(value);
    else if constexpr (std::is_same_v<V, uint8_t>)
        out << int(value);
    else if constexpr (std::is_floating_point_v<V>)
        out << std::setprecision(9) << value;
    else
        out << value;
    return out.str();
}

// Both values are already text, so one loop can compare settings of every type; the field name
// serves only as the label of a failure.
struct FieldDefault {
    std::string field;
    std::string actual;
    std::string expected;
};

}  // namespace

// Nothing is applied in this test, so the encoder host's applied values are still those it was
// built with. The references point into the model that t owns and must not outlive it.
TEST(ModelRoot, FreshModelHoldsItsDefaults) {
    TestModel t;
    ModelCommon& m = *t.model;
    const EngineSettings& s = t.settings();
    const EncoderHost& h = t.host();
    // Each value is what the setting means before anyone chose: the web
    // interface on port 8080 for this machine alone; a format 3 stream at
    // 320 kbit/s to no destination yet, rows on UDP 8854 and any interface;
    // and nothing applied yet (-1 or 0, the sound card -2 so that the first
    // apply selects one).
    std::vector<FieldDefault> table = {
        {"webEnabled", text(m.webEnabled), "1"},
        {"webPort", text(m.webPort), "8080"},
        {"allowedAddresses", text(m.allowedAddresses), "127.0.0.1"},
        {"webServerShouldRun", text(m.webServerShouldRun()), "1"},
        {"settingsLoaded", text(m.settingsLoaded.load()), "0"},  // no settings file read yet
        {"webFlag", text(m.webFlag.load()), "0"},                // nothing sets it
        {"encoderEnabled", text(s.encoderEnabled), "1"},
        {"streamFormat", text(s.streamFormat), "3"},
        {"bitrate", text(s.bitrate), "320"},
        {"legacyBitrate", text(s.legacyBitrate), "320"},
        {"redundancyK", text(s.redundancyK), "64"},
        {"redundancyM", text(s.redundancyM), "4"},
        {"rateLimitEnabled", text(s.rateLimitEnabled), "1"},
        {"rateLimitMargin", text(s.rateLimitMargin), "100"},  // kbit/s
        {"soundcardIndex", text(s.soundcardIndex), "-1"},     // the default device
        {"sampleRate", text(s.sampleRate), "192000"},
        {"resetInterval", text(s.resetInterval), "0.5"},  // seconds
        {"inputGain", text(s.inputGain), "1"},
        {"tiltEnabled", text(s.tiltEnabled), "0"},
        {"tiltRc", text(s.tiltRc), "5"},
        {"gpsEnabled", text(s.gpsEnabled), "0"},
        {"nmeaPort", text(s.nmeaPort), "-1"},  // the named device
        {"pulseDelay", text(s.pulseDelay), text(0.05f)},  // 50 ms over USB
        {"appliedEnabled", text(h.appliedEnabled), "0"},
        {"appliedFormat", text(h.appliedFormat), "-1"},
        {"appliedGain", text(h.appliedGain), "-1"},
        {"appliedBitrate", text(h.appliedBitrate), "-1"},
        {"appliedResetInterval", text(h.appliedResetInterval), "-1"},
        {"appliedProtection", text(h.appliedProtection), "0"},
        {"appliedK", text(h.appliedK), "0"},
        {"appliedM", text(h.appliedM), "0"},
        {"appliedRateLimit", text(h.appliedRateLimit), "0"},
        {"appliedTilt", text(h.appliedTilt), "0"},
        {"appliedTiltRc", text(h.appliedTiltRc), "5"},
        {"appliedGps", text(h.appliedGps), "0"},
        {"appliedNmeaPort", text(h.appliedNmeaPort), "-1"},
        {"appliedNmeaDevice", text(h.appliedNmeaDevice), ""},
        {"appliedPulseDelay", text(h.appliedPulseDelay), "0"},
        {"appliedSoundcard", text(h.appliedSoundcard), "-2"},
        {"appliedSampleRate", text(h.appliedSampleRate), "-1"},
        {"paramTree", text(h.paramTree.load()), text(static_cast<ParamTree*>(nullptr))},
        {"controller", text(t.model->config->controller.load()),
         text(static_cast<TessarelStandaloneController*>(&t.controller()))},
    };
    // Each row adds nine entries with its index in the name, such as "destinationPort[3]", so a
    // failure tells which row differs.
    for (int n = 0; n < kDestinationRows; ++n) {
        const std::string row = "[" + std::to_string(n) + "]";
        const FieldDefault rows[] = {
            {"destinationEnabled" + row, text(s.destinationEnabled[n]), "0"},
            {"destinationPort" + row, text(s.destinationPort[n]), "8854"},
            {"destinationInterface" + row, text(s.destinationInterface[n]), "-1"},  // any
            {"destinationHost" + row, text(s.destinationHost[n]), ""},
            {"appliedDestinationOn" + row, text(h.appliedDestinationOn[n]), "0"},
            {"appliedDestinationPort" + row, text(h.appliedDestinationPort[n]), "-1"},
            {"appliedDestinationInterface" + row, text(h.appliedDestinationInterface[n]), "-1"},
            {"destinationId" + row, text(h.destinationId[n]), "-1"},  // no sender row
            {"appliedDestinationHost" + row, text(h.appliedDestinationHost[n]), ""},
        };
        table.insert(table.end(), std::begin(rows), std::end(rows));
    }
    // EXPECT rather than ASSERT, so that one run reports every field that differs.
    for (const FieldDefault& f : table) EXPECT_EQ(f.actual, f.expected) << f.field;

    // The table saw the answer with the switch on; clearing the switch alone must turn it, with no
    // apply in between.
    m.webEnabled = 0;
    EXPECT_FALSE(m.webServerShouldRun());
}

// A fresh host has -2 as its applied sound card and the setting is -1, so the first apply sees a
// change and creates a source for device -1. The second apply finds every setting as it was
// applied and must leave the source, the destination and the controller alone.
TEST(ModelRoot, FirstApplySelectsTheSoundCardOnceAndARepeatDoesNothing) {
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    t.settings().destinationEnabled[0] = 1;
    std::strcpy(t.settings().destinationHost[0], "127.0.0.1");
    // Cleared first, so that the true recorded when the source is created can only have been set
    // by the apply.
    t.stream().gpsRestart = false;

    t.apply();
    // Checked without a wait: the source has to be created by the time apply returns. Its start
    // and the sender's new row are polled for below, as they may come later.
    ASSERT_EQ(t.source->createdFor, std::vector<int>{-1});
    EXPECT_EQ(t.source->gpsRestartAt, std::vector<bool>{true});
    const int id = t.host().destinationId[0];
    EXPECT_GE(id, 0);
    ASSERT_TRUE(eventually([&] { return t.source->startCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds() == std::vector<int32_t>{id}; }));

    // Cleared again, so that a second apply that raised the flag would show.
    t.stream().gpsRestart = false;
    t.apply();
    EXPECT_EQ(t.source->createdFor.size(), 1u);
    // The same id and an empty command queue show that the row was kept, not removed and added
    // again.
    EXPECT_EQ(t.host().destinationId[0], id);
    EXPECT_EQ(t.sender().pendingCommandCount(), 0u);
    EXPECT_FALSE(t.stream().gpsRestart.load());
    EXPECT_EQ(t.controller().event.count(), 0);
    EXPECT_EQ(log.countStartingWith("Changing soundcard"), 0u);
    EXPECT_EQ(t.source->startCount(), 1);
}

// The first root has to stay alive while the second is built, since the message appears only when
// PortAudio's wrapper is already started.
TEST(ModelRoot, ExtraRootFindsTheRequestThreadRunning) {
    TestModel first;
    LogRecorder log;
    TestModel second(1ms, [&](ModelOptions& options) {
        // The recorder is attached and logging switched on as soon as the configuration exists.
        // PortAudio is started before the root itself switches logging on, so the message would
        // otherwise be lost.
        options.onConfigCreated = [&](const std::shared_ptr<TessarelInstanceConfig>& config) {
            log.attach(*config);
            config->logger().setEnabled(true);
        };
    });
    EXPECT_TRUE(log.waitFor("Starting portaudiowrapper, but already started!"));
    // The wait ends at the first match; this also rules out a second one.
    EXPECT_EQ(log.count("Starting portaudiowrapper, but already started!"), 1u);
}

// The model root builds the engine and takes it down in a fixed order; the
// source here is the real sound-card source on the fake PortAudio.
TEST(ModelRoot, BuildsAndTakesDownInOrder) {
    useFakeInputDevice();
    // Drops the calls of earlier tests, so that the call positions compared at the end belong to
    // this model.
    fakepa::clearCalls();
    TempFolder folder("tessarel-order");
    LogRecorder log;
    // Weak, because a strong pointer held here would keep the configuration alive and its release
    // could never be seen.
    std::weak_ptr<TessarelInstanceConfig> weakConfig;
    std::mutex stepsMutex;
    std::vector<std::string> steps;
    std::vector<std::string> failures;
    // The flags and the count start at the opposite of what is expected, so a step that is never
    // reported fails its check.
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
        // Null once the configuration is gone: the two build steps may use it, the teardown steps
        // only test for it. This strong pointer lasts no longer than the callback.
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
    // Set before the model is built, so that no record arrives without the hook. It runs on the
    // logger thread and may hold it for up to 500 ms.
    log.onRecord([&](const LogRecorder::Line& line) {
        // Were the thread still running here, it would wait for its event and stay.
        if (line.level == TessarelLogger::ControlShutdown) controllerThreadGoneAtShutdown = noThreadNamed("controller", 500ms);
    });

    auto model = std::make_unique<ModelCommon>(0, std::move(options));
    // PortAudio starts with logging off and no line written; logging is on by the time the encoder
    // host is built.
    EXPECT_EQ(linesAtPortaudio, 0u);
    EXPECT_FALSE(loggingOnAtPortaudio);
    EXPECT_TRUE(loggingOnAtHost);
    ASSERT_TRUE(log.waitFor("Starting Tessarel 4.0.1 / build b80e6f37"));

    // Hook 0 carries the raw input and hook 1 the gained one, and each must write to the very ring
    // the encoder host holds. Both pointers are still held when the model is reset, so a hook that
    // owned the configuration would keep it from expiring.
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
    // Shows that the thread can be found by this name, which gives the later checks for its
    // absence their meaning.
    EXPECT_GE(threadsNamed("controller"), 1);

    model.reset();

    // The first three steps come from the constructor, the other six from the reset. PortAudio is
    // detached while the configuration still exists.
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
    // Closing the stream comes too late to be logged, so these messages must be missing.
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("Closing soundcard stream"), std::string::npos);
        EXPECT_EQ(line.text.find("Soundcard callback loop stopped"), std::string::npos);
    }
    // The stream's stop and close come after the logger's shutdown.
    const auto calls = fakepa::callNames();
    // Position of the last call of that name, or -1 if there is none. The index is lowered after
    // the comparison, so an empty list ends the loop at once and the unsigned index never wraps
    // inside it.
    auto lastOf = [&](const char* name) {
        for (size_t i = calls.size(); i-- > 0;)
            if (calls[i] == name) return long(i);
        return -1L;
    };
    // Must come before the casts below: -1 as a size_t is the largest value and would pass the
    // comparison.
    ASSERT_GE(lastOf("Pa_StopStream"), 0);
    ASSERT_GE(lastOf("Pa_CloseStream"), 0);
    // fakeCalls is the number of calls recorded when the shutdown line arrived. With 7 recorded,
    // they hold positions 0 to 6, so a stop at position 7 or later came after it.
    EXPECT_GE(size_t(lastOf("Pa_StopStream")), shutdown->fakeCalls);
    EXPECT_GE(size_t(lastOf("Pa_CloseStream")), shutdown->fakeCalls);

    // Each name is polled for, since a joined thread can stay listed for a moment. Linux keeps
    // only 15 characters of a thread name, and these all fit.
    for (const char* name : {"controller", "TRP.send", "TRP.socket", "soundcard", "encode", "demodulator"})
        EXPECT_TRUE(noThreadNamed(name)) << name;
}
