// SPDX-License-Identifier: GPL-3.0-or-later
// A model root on the stand-in PortAudio with a source that does nothing, and
// the parameter tree built on it the way the program builds it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/EncoderHost.h"
#include "app/ModelCommon.h"
#include "app/ParamContext.h"
#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "params/ParamTree.h"
#include "pipeline/AudioSource.h"
#include "soundcard/PortaudioWrapper.h"
#include "tests/app/ModelTestSupport.h"
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"
#include "tests/support/Files.h"
#include "tests/support/ParamLookup.h"
#include "tests/support/RecordingLogSink.h"

namespace refreshtest {

class IdleSource final : public AudioSource {
public:
    IdleSource(TessarelInstanceConfig* config, BlockSink* sink) : AudioSource(config, sink, nullptr) {}
    void start() override {}
    void stop() override {}
};

// The text of every log record (control records too), kept for the whole test;
// read lines once the logger has ended.
struct LogLines {
    std::shared_ptr<testsupport::RecordedLog> record = std::make_shared<testsupport::RecordedLog>();
    const std::vector<testsupport::RecordedLine>& lines = record->lines;

    bool anyContains(const std::string& text) const {
        const auto all = record->snapshot();
        return std::any_of(all.begin(), all.end(), [&](const testsupport::RecordedLine& line) {
            return line.text.find(text) != std::string::npos;
        });
    }
};

struct RefreshModel {
    explicit RefreshModel(std::vector<fakepa::Device> devices = {fakepa::Device{"Test input"}}) {
        fakepa::setDevices(std::move(devices), 0);
        ModelOptions options = apptest::optionsIn(folder);
        options.controller.makeSource = [](TessarelStandaloneEncoderController& controller, int) {
            return std::make_unique<IdleSource>(controller.config, &controller.blockSink());
        };
        options.onConfigCreated = [record = log.record](const std::shared_ptr<TessarelInstanceConfig>& config) {
            config->logger().addSink(std::make_unique<testsupport::RecordingLogSink>(
                record, testsupport::RecordingLogSink::ControlRecords::Keep));
        };
        model = std::make_unique<ModelCommon>(0, std::move(options));
        // The request thread may have initialised PortAudio for an earlier
        // test: scan the devices again.
        PortaudioWrapper::instance().reinitialize();
        tree = std::make_unique<ParamTree>(&app);
        buildParameters(*tree, makeParamBuilderContext(*model, *tree, &views));
    }
    ~RefreshModel() {
        if (model) model->keyDerivation.wait();  // it writes into the tree
        tree.reset();
        model.reset();
    }

    Param& param(int id) { return testsupport::paramOf(*tree, id); }
    EngineSettings& settings() { return *model->engineSettings; }
    StreamSettings& stream() { return model->config->streamSettings; }

    LogLines log;  // outlives the model, whose logger writes into it
    testsupport::TempFolder folder{"tessarel-refresh"};
    Application app;
    ParamCaptureViews views;
    std::unique_ptr<ModelCommon> model;
    std::unique_ptr<ParamTree> tree;
};

}  // namespace refreshtest
