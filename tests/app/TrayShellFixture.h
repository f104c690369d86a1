// SPDX-License-Identifier: GPL-3.0-or-later
// A model root and parameter tree wired into the shell state as the entry and
// the main worker leave them, the hidden "Web interface" dialog on a recording
// desktop shell, and web servers that record what is done to them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ModelCommon.h"
#include "app/ShellState.h"
#include "app/TrayMenu.h"
#include "app/WebServerSeam.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/app/ModelTestSupport.h"
#include "tests/app/RecordingDesktopShell.h"
#include "tests/support/LogCapture.h"
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"
#include "tests/support/Files.h"
#include "tests/support/ParamLookup.h"

namespace apptest {

// What happened to the web servers, in order: "start <port> <allowed>", "stop".
struct ServerJournal {
    std::mutex mutex;
    std::vector<std::string> events;
    bool unsaved = false;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class RecordingWebServer final : public WebServerSeam {
public:
    explicit RecordingWebServer(std::shared_ptr<ServerJournal> journal) : journal_(std::move(journal)) {}
    bool start(Application&, int port, const char* allowed) override {
        journal_->add("start " + std::to_string(port) + " " + allowed);
        return port != 0;
    }
    bool unsavedChanges() const override { return journal_->unsaved; }
    void stop() override { journal_->add("stop"); }

private:
    std::shared_ptr<ServerJournal> journal_;
};

class TrayShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ModelOptions options = apptest::optionsIn(folder_);
        options.onConfigCreated = [this](const std::shared_ptr<TessarelInstanceConfig>& config) {
            log_ = std::make_unique<testsupport::LogCapture>(*config);
        };
        model_ = std::make_unique<ModelCommon>(0, std::move(options));
        tree_ = std::make_unique<ParamTree>(&application_);
        buildParameters(*tree_, ParamBuilderContext{});
        application_.model = model_.get();
        application_.paramTree = tree_.get();
        model_->encoderHost->paramTree.store(tree_.get());

        shell::application = &application_;
        shell::model.store(model_.get());
        shell::tree.store(tree_.get());
        shell::quitRequested.store(0);
        shell::stopEvent.reset();
        resetWebServerSeam();
        setWebServerFactory([journal = journal_] { return std::make_unique<RecordingWebServer>(journal); });
        dialog_ = createWebDialog();
        shell::webDialog.store(dialog_);
    }

    void TearDown() override {
        resetWebServerSeam();
        shell::webDialog.store(0);
        shell::tree.store(nullptr);
        shell::model.store(nullptr);
        shell::application = nullptr;
        shell::quitRequested.store(0);
        shell::stopEvent.reset();
        // As the program does: the model root (and its sound-card thread, which
        // reads the device setting) goes before the tree.
        model_.reset();
        tree_.reset();
    }

    // Delivers a message the way the entry's loop does.
    void send(uint32_t code, uintptr_t wParam, intptr_t lParam = 0) {
        desktop_.post({dialog_, code, wParam, lParam});
        desktop_.serviceEvents();
    }
    void command(uintptr_t id) { send(platform::kMessageCommand, id); }
    void type(int item, const std::string& text) { desktop_.setDialogItemText(dialog_, item, text); }
    std::string value(int id) { return testsupport::paramOf(*tree_, id).getValueText(0).value_or("?"); }
    std::string settingsFile() const { return folder_.path() + "/tessarel.ini"; }

    testsupport::TempFolder folder_{"tessarel-tray"};
    RecordingDesktopShell desktop_{32};
    std::unique_ptr<testsupport::LogCapture> log_;
    Application application_;
    std::unique_ptr<ModelCommon> model_;
    std::unique_ptr<ParamTree> tree_;
    std::shared_ptr<ServerJournal> journal_ = std::make_shared<ServerJournal>();
    ShellWindowHandle dialog_ = 0;
};

}  // namespace apptest
