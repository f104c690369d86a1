// SPDX-License-Identifier: GPL-3.0-or-later
// A configuration with captured log lines, a fresh fake PortAudio and a
// request thread of its own for each sound-card test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardStream.h"
#include "tests/support/LogCapture.h"
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"

namespace soundcardtest {

inline fakepa::Device device(const std::string& name, int type = paALSA, const std::string& api = "ALSA",
                             int inputs = 2, int outputs = 0) {
    fakepa::Device d;
    d.name = name;
    d.hostApiType = type;
    d.hostApiName = api;
    d.maxInputChannels = inputs;
    d.maxOutputChannels = outputs;
    return d;
}

struct StatusLine {
    int type;
    std::string text;  // without the time prefix and line break
};

class SoundcardTest : public ::testing::Test {
protected:
    void SetUp() override { fakepa::reset(); }
    void TearDown() override {
        wrapper.reset();
        fakepa::reset();
    }

    void startWrapper() {
        wrapper = std::make_unique<PortaudioWrapper>();
        wrapper->start(&config);
        // The first request waits until the worker has initialised.
        wrapper->getDefaultOutputDevice();
    }

    // The status messages so far, oldest first.
    std::vector<StatusLine> status() {
        config.statusRing().drain();
        std::vector<StatusLine> out;
        for (const auto& m : config.statusRing().heldMessages()) {
            std::string text = m.text;
            if (text.size() > 20) text = text.substr(20);  // "YYYY/MM/DD hh:mm:ss "
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            out.push_back({m.type, text});
        }
        return out;
    }

    std::unique_ptr<PortAudioSoundcardStream> makeStream(int index = 0) {
        return std::make_unique<PortAudioSoundcardStream>(&config, *wrapper, 1, index, 1, 192000);
    }

    // Waits for an open stream in the fake (up to 5 s).
    static PaStream* waitForOpen() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (PaStream* s = fakepa::openStream()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    std::vector<std::string> logTexts() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines()) out.push_back(l.text);
        return out;
    }

    TessarelInstanceConfig config;
    testsupport::LogCapture log{config};
    std::unique_ptr<PortaudioWrapper> wrapper;
};

}  // namespace soundcardtest
