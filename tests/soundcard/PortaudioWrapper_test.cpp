// SPDX-License-Identifier: GPL-3.0-or-later
#include "soundcard/PortaudioWrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <functional>
#include <thread>

#include "soundcard/SoundcardList.h"
#include "soundcard/SoundcardStream.h"
#include "tests/soundcard/support/SoundcardTestSupport.h"

using namespace soundcardtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class PortaudioWrapperTest : public SoundcardTest {
protected:
    void SetUp() override {
        SoundcardTest::SetUp();
        fakepa::setDevices({device("USB (hw:1,0)"), device("default")}, 1);
    }
    // The thread that ran Pa_Initialize, that is the request thread.
    std::thread::id requestThread() {
        for (const auto& c : fakepa::calls())
            if (c.function == "Pa_Initialize") return c.thread;
        return {};
    }
};

TEST_F(PortaudioWrapperTest, EveryRequestRunsItsCallOnTheRequestThreadAndReturnsItsResult) {
    startWrapper();
    PaStream* stream = nullptr;
    PaStreamParameters input{};
    input.device = 0;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    // The finished callback reaches the user data as a stream.
    PortAudioSoundcardStream marker(&config, *wrapper, 1, 0, 1, 192000);
    struct Case {
        const char* name;
        std::function<int()> issue;
        const char* call;
        int expected;
    };
    const Case cases[] = {
        {"device info", [&] { return wrapper->getDeviceInfo(1) ? 1 : 0; }, "Pa_GetDeviceInfo", 1},
        {"device count", [&] { return wrapper->getDeviceCount(); }, "Pa_GetDeviceCount", 2},
        {"host API info", [&] { return wrapper->getHostApiInfo(0) ? 1 : 0; }, "Pa_GetHostApiInfo", 1},
        {"open", [&] { return wrapper->openStream(&stream, &input, nullptr, 192000.0, 4096, &marker); },
         "Pa_OpenStream", paNoError},
        {"finished callback", [&] { return wrapper->setStreamFinishedCallback(stream); },
         "Pa_SetStreamFinishedCallback", paNoError},
        {"start", [&] { return wrapper->startStream(stream); }, "Pa_StartStream", paNoError},
        {"stop", [&] { return wrapper->stopStream(stream); }, "Pa_StopStream", paNoError},
        {"stop again", [&] { return wrapper->stopStream(stream); }, "Pa_StopStream", paStreamIsStopped},
        {"close", [&] { return wrapper->closeStream(stream); }, "Pa_CloseStream", paNoError},
        {"close again", [&] { return wrapper->closeStream(stream); }, "Pa_CloseStream", paBadStreamPtr},
        {"default input", [&] { return wrapper->getDefaultInputDevice(); }, "Pa_GetDefaultInputDevice", 1},
        {"default output", [&] { return wrapper->getDefaultOutputDevice(); }, "Pa_GetDefaultOutputDevice",
         paNoDevice},
        {"format", [&] { return wrapper->isFormatSupported(&input, nullptr); }, "Pa_IsFormatSupported",
         paFormatIsSupported},
        {"reinitialize",
         [&] {
             wrapper->reinitialize();
             return fakepa::initializeCount();
         },
         "Pa_Initialize", 1},
    };
    const auto worker = requestThread();
    ASSERT_NE(worker, std::thread::id{});
    ASSERT_NE(worker, std::this_thread::get_id());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakepa::clearCalls();
        EXPECT_EQ(c.issue(), c.expected);
        const auto calls = fakepa::calls();
        ASSERT_FALSE(calls.empty());
        bool seen = false;
        for (const auto& call : calls) {
            EXPECT_EQ(call.thread, worker) << call.function;
            seen = seen || call.function == c.call;
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(PortaudioWrapperTest, OpenCarriesNoFlagsTheCallbackAndTheUserDataAndProbesAt192k) {
    startWrapper();
    PaStream* stream = nullptr;
    PaStreamParameters input{};
    input.device = 0;
    input.channelCount = 1;
    input.sampleFormat = paFloat32;
    int marker = 0;
    fakepa::clearCalls();
    ASSERT_EQ(wrapper->openStream(&stream, &input, nullptr, 48000.0, 0, &marker), paNoError);
    wrapper->isFormatSupported(&input, nullptr);
    wrapper->closeStream(stream);
    const auto calls = fakepa::calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].flags, paNoFlag);
    EXPECT_EQ(calls[0].callback, reinterpret_cast<const void*>(&streamCallback));
    EXPECT_EQ(calls[0].userData, &marker);
    EXPECT_EQ(calls[0].sampleRate, 48000.0);
    EXPECT_EQ(calls[1].sampleRate, 192000.0);
}

TEST_F(PortaudioWrapperTest, InformationRequestsGiveCopiesAndNothingForUnknownIndices) {
    startWrapper();
    const auto info = wrapper->getDeviceInfo(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "USB (hw:1,0)");
    EXPECT_EQ(info->hostApiType, paALSA);
    EXPECT_EQ(info->hostApiName, "ALSA");
    EXPECT_EQ(info->maxInputChannels, 2);
    for (int index : {-1, 2, 1000}) EXPECT_FALSE(wrapper->getDeviceInfo(index)) << index;
    for (int index : {-1, 1, 50}) EXPECT_FALSE(wrapper->getHostApiInfo(index)) << index;
}

TEST_F(PortaudioWrapperTest, InitialisationFailureIsReportedAndRequestsGetPortAudiosError) {
    fakepa::failInitialize(1);
    startWrapper();
    EXPECT_EQ(wrapper->getDeviceCount(), paNotInitialized);
    ASSERT_TRUE(log.waitFor("Cannot list audio devices..."));
    const auto lines = status();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].type, StatusCritical);
    EXPECT_EQ(lines[0].text, "Failed to initialize portaudio: Unanticipated host error");
    EXPECT_EQ(lines[1].type, StatusWarning);
    EXPECT_EQ(lines[1].text, "Cannot list audio devices...");
    EXPECT_EQ(log.count("Failed to initialize portaudio: Unanticipated host error"), 1u);
    // No terminate for a failed initialisation.
    wrapper.reset();
    for (const auto& name : fakepa::callNames()) EXPECT_NE(name, "Pa_Terminate");
}

TEST_F(PortaudioWrapperTest, ReinitializeEndsTheHeldInitialisationSoThatDevicesAreScannedAgain) {
    startWrapper();
    SoundcardList list(&config, *wrapper);
    ASSERT_EQ(list.buildDeviceList(1).size(), 2u);
    auto devices = std::vector{device("USB (hw:1,0)"), device("Second (hw:2,0)"), device("default")};
    fakepa::setDevices(devices, 2);
    fakepa::clearCalls();
    wrapper->reinitialize();
    EXPECT_THAT(fakepa::callNames(), ElementsAre("Pa_Terminate", "Pa_Initialize"));
    EXPECT_EQ(fakepa::initializeCount(), 1);
    const auto entries = list.buildDeviceList(1);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].label, "Second (hw:2,0) (ALSA)");
}

TEST_F(PortaudioWrapperTest, ReinitializeAfterAFailedInitialisationIsAFirstInitialisation) {
    fakepa::failInitialize(1);
    startWrapper();
    fakepa::clearCalls();
    wrapper->reinitialize();
    EXPECT_THAT(fakepa::callNames(), ElementsAre("Pa_Initialize"));
    EXPECT_EQ(wrapper->getDeviceCount(), 2);
    wrapper.reset();
    EXPECT_EQ(fakepa::initializeCount(), 0);
}

// Puts a raw request number into the slot, as a stray wake-up would find it.
class RawWrapper : public PortaudioWrapper {
public:
    std::pair<int, bool> raw(int number) {
        return issue(
            [&](Slot& s) {
                s.request = number;
                s.intResult = 77;
                s.stream = this;
            },
            [](Slot& s) { return std::pair{s.intResult, s.stream == nullptr}; });
    }
};

TEST_F(PortaudioWrapperTest, UnknownRequestNumbersClearTheSlot) {
    RawWrapper raw;
    raw.start(&config);
    for (int number : {0, 13, -1, 99}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(raw.raw(number), std::pair(0, true));
    }
}

TEST_F(PortaudioWrapperTest, SecondStartKeepsOneThreadAndLogsOnce) {
    startWrapper();
    wrapper->start(&config);
    ASSERT_TRUE(log.waitFor("Starting portaudiowrapper, but already started!"));
    wrapper.reset();
    size_t initialisations = 0;
    for (const auto& name : fakepa::callNames()) initialisations += name == "Pa_Initialize";
    EXPECT_EQ(initialisations, 1u);
    EXPECT_EQ(log.count("Starting portaudiowrapper, but already started!"), 1u);
}

// Promptly: well within the 20 s a request may take before it is left behind.
TEST_F(PortaudioWrapperTest, DestructionEndsPromptlyWhetherIdleJustStartedOrBusy) {
    using Clock = std::chrono::steady_clock;
    // Idle, and at every point between the worker's start and its first wait.
    for (int i = 0; i < 200; ++i) {
        auto w = std::make_unique<PortaudioWrapper>();
        w->start(&config);
        if (i % 2) std::this_thread::yield();
        const auto begin = Clock::now();
        w.reset();
        ASSERT_LT(Clock::now() - begin, std::chrono::seconds(10)) << i;
        ASSERT_EQ(fakepa::initializeCount(), 0) << i;
    }
    // Busy: the worker carries out a stop that waits for a slow callback.
    for (int i = 0; i < 5; ++i) {
        auto w = std::make_unique<PortaudioWrapper>();
        w->start(&config);
        PortAudioSoundcardStream user(&config, *w, 1, 0, 1, 192000);
        user.callback = [](const float*, float*, unsigned long) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        PaStream* stream = nullptr;
        PaStreamParameters input{};
        input.channelCount = 1;
        input.sampleFormat = paFloat32;
        ASSERT_EQ(w->openStream(&stream, &input, nullptr, 192000.0, 0, &user), paNoError);
        ASSERT_EQ(w->startStream(stream), paNoError);
        fakepa::ScriptedCallback one;
        one.frames = 16;
        fakepa::queueCallbacks(stream, {one});
        PortaudioWrapper* target = w.get();
        std::thread caller([target, stream] { target->stopStream(stream); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto begin = Clock::now();
        w.reset();
        caller.join();
        ASSERT_LT(Clock::now() - begin, std::chrono::seconds(10)) << i;
    }
    EXPECT_EQ(fakepa::initializeCount(), 0);
}

TEST_F(PortaudioWrapperTest, AfterDetachTheFinalTerminateFailureDoesNotTouchTheConfiguration) {
    auto own = std::make_unique<TessarelInstanceConfig>();
    startWrapper();
    auto w = std::make_unique<PortaudioWrapper>();
    w->start(own.get());
    w->getDeviceCount();
    w->detachConfig();
    own.reset();
    fakepa::failTerminate(1);
    w.reset();  // the failure goes to standard error
    wrapper.reset();
    EXPECT_EQ(log.count("Failed to terminate portaudio: Internal PortAudio error"), 0u);
}

TEST_F(PortaudioWrapperTest, TerminateFailureIsLoggedAtErrorLevel) {
    startWrapper();
    fakepa::failTerminate(1);
    wrapper.reset();
    EXPECT_TRUE(log.waitFor("Failed to terminate portaudio: Internal PortAudio error"));
}

}  // namespace
