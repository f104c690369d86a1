// SPDX-License-Identifier: GPL-3.0-or-later
// The main worker on a real model root (stand-in sound source, our fake
// PortAudio) with a fake web server behind the seam.
#include "app/MainWorker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/ModelCommon.h"
#include "app/ParamContext.h"
#include "app/ShellState.h"
#include "app/WebServerSeam.h"
#include "core/ErrorList.h"
#include "core/InstanceConfig.h"
#include "params/PEnum.h"
#include "params/PVelkorKoekError.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "soundcard/PortaudioWrapper.h"
#include "tests/app/ModelTestSupport.h"
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"
#include "tests/support/Files.h"

namespace {

using namespace std::chrono_literals;
using apptest::LogRecorder;

struct FakeWeb {
    std::atomic<bool> unsaved{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> port{-1};
};

class FakeWebServer final : public WebServerSeam {
public:
    explicit FakeWebServer(FakeWeb& web) : web_(web) {}
    bool start(Application&, int port, const char*) override {
        ++web_.starts;
        web_.port = port;
        return port != 0;
    }
    bool unsavedChanges() const override { return web_.unsaved.load(); }
    void stop() override { ++web_.stops; }

private:
    FakeWeb& web_;
};

// The shell state as the entry leaves it, a main worker on its thread, and a
// look at the running program between start-up and shutdown.
class MainWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::useFakeInputDevice();
        resetWebServerSeam();
        setWebServerFactory([this] { return std::make_unique<FakeWebServer>(web); });
        shell::stopEvent.reset();
        shell::startedEvent.reset();
        shell::quitRequested.store(0);
    }
    void TearDown() override {
        if (worker.joinable()) {
            shell::stopEvent.set();
            worker.join();
        }
        resetWebServerSeam();
        setWebServerFactory({});
        shell::application = nullptr;
    }

    std::string settingsFile() const { return folder.path() + "/tessarel.ini"; }

    // Builds what the entry builds and starts the worker; returns once start-up is done.
    void start() {
        ModelOptions options = apptest::optionsIn(folder);
        options.controller = apptest::gatedControllerOptions(source, 1ms);
        options.onConfigCreated = [this](const std::shared_ptr<TessarelInstanceConfig>& config) {
            log.attach(*config);
            if (beforeStart) beforeStart(*config);
        };
        model = new ModelCommon(0, std::move(options));
        // The device table set by the test takes effect at a new initialisation.
        PortaudioWrapper::instance().reinitialize();
        tree = new ParamTree(&application);
        buildParameters(*tree, makeParamBuilderContext(*model, *tree));
        application.model = model;
        application.paramTree = tree;
        shell::application = &application;
        shell::model.store(model);
        worker = std::thread(runMainThread);
        ASSERT_TRUE(shell::startedEvent.waitFor(60s));
    }

    void stop() {
        shell::stopEvent.set();
        worker.join();
    }

    testsupport::TempFolder folder{"tessarel-main-worker"};
    FakeWeb web;
    LogRecorder log;
    std::function<void(TessarelInstanceConfig&)> beforeStart;
    std::shared_ptr<apptest::SourceRecord> source = std::make_shared<apptest::SourceRecord>();
    Application application;
    ModelCommon* model = nullptr;
    ParamTree* tree = nullptr;
    std::thread worker;
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct stat statOf(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

class SavingAtShutdown : public MainWorkerTest, public ::testing::WithParamInterface<bool> {};

// Settings changed through the web and not yet written are saved at the stop;
// without such changes the file stays exactly as it was, time stamp included.
TEST_P(SavingAtShutdown, OnlyWithUnsavedWebChanges) {
    const bool unsaved = GetParam();
    const std::string original = "[Web interface]\nWebPort=9090\n";
    writeText(settingsFile(), original);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, settingsFile().c_str(), past, 0), 0);

    start();
    EXPECT_EQ(web.starts.load(), 1);
    EXPECT_EQ(web.port.load(), 9090);
    web.unsaved = unsaved;
    stop();

    EXPECT_EQ(web.stops.load(), 1);
    EXPECT_EQ(shell::quitRequested.load(), 1);  // the entry's loop ends with the worker
    EXPECT_EQ(shell::model.load(), nullptr);
    EXPECT_EQ(application.paramTree, nullptr);
    EXPECT_EQ(log.count("Tessarel stopping."), 1u);
    const std::string after = testsupport::readFile(settingsFile());
    const struct stat info = statOf(settingsFile());
    if (unsaved) {
        EXPECT_NE(after.find("[Web interface]\nWebEnab=1\nWebPort=9090\n"), std::string::npos) << after;
        EXPECT_GT(info.st_mtim.tv_sec, past[1].tv_sec);
    } else {
        EXPECT_EQ(after, original);
        EXPECT_EQ(info.st_mtim.tv_sec, past[1].tv_sec);
        EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(MainWorker, SavingAtShutdown, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unsaved" : "NothingUnsaved"; });

TEST_F(MainWorkerTest, WebServerSwitchedOffIsNeverStarted) {
    writeText(settingsFile(), "[Web interface]\nWebEnab=0\n");
    start();
    EXPECT_EQ(web.starts.load(), 0);
    stop();
    EXPECT_EQ(web.stops.load(), 0);
}

std::vector<std::string> listedTexts(const ErrorListTable& table) {
    std::vector<std::string> texts;
    for (int i = 0; i < ErrorListTable::kSlots; ++i) {
        const ErrorListTable::Slot slot = table.slot(i);
        if (slot.count > 0) texts.emplace_back(slot.text, strnlen(slot.text, sizeof slot.text));
    }
    return texts;
}

bool hasTimePrefix(const std::string& text) {
    // "YYYY/MM/DD hh:mm:ss "
    if (text.size() < 20) return false;
    for (size_t i : {4u, 7u}) if (text[i] != '/') return false;
    return text[10] == ' ' && text[13] == ':' && text[16] == ':' && text[19] == ' ';
}

// Without a usable input device start-up goes on; the error list then shows the
// messages posted before routing oldest first, the missing sound card among them.
TEST_F(MainWorkerTest, NoInputDeviceIsListedAndLoggedAndStartUpGoesOn) {
    fakepa::setDevices({}, -1);
    beforeStart = [](TessarelInstanceConfig& config) {
        config.statusRing().post(StatusWarning, "first message");
        config.statusRing().post(StatusWarning, "second message");
    };
    start();

    auto* errorList = dynamic_cast<PVelkorKoekError*>(tree->getParam(11086));
    ASSERT_NE(errorList, nullptr);
    const std::vector<std::string> texts = listedTexts(errorList->table());
    size_t first = texts.size(), second = texts.size(), soundcard = texts.size(), soundcards = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find("first message") != std::string::npos) first = i;
        if (texts[i].find("second message") != std::string::npos) second = i;
        if (texts[i].find("Cannot retrieve default soundcard") != std::string::npos) soundcard = i, ++soundcards;
    }
    ASSERT_EQ(soundcards, 1u) << ::testing::PrintToString(texts);
    EXPECT_LT(first, second);
    EXPECT_LT(second, soundcard);
    EXPECT_TRUE(hasTimePrefix(texts[soundcard])) << texts[soundcard];
    EXPECT_EQ(texts[soundcard].substr(20), "Cannot retrieve default soundcard");

    // The logger writes on its own thread.
    EXPECT_TRUE(apptest::eventually([&] {
        for (const auto& line : log.lines())
            if (line.level == TessarelLogger::LevelError && line.text == "Cannot retrieve default soundcard")
                return true;
        return false;
    }));
    EXPECT_EQ(web.starts.load(), 1);  // start-up went on to the end
    stop();
}

struct DeviceCase {
    const char* name;
    std::string file;
    int32_t selected;
};

class DefaultDevice : public MainWorkerTest, public ::testing::WithParamInterface<DeviceCase> {};

// A device setting absent from the settings file follows the default input
// device; a stored device that has gone stays as it was, not detected.
TEST_P(DefaultDevice, FollowsTheDefaultOnlyWhenTheFileGaveNone) {
    fakepa::setDevices({fakepa::Device{"Other input"}, fakepa::Device{"Default input"}}, 1);
    writeText(settingsFile(), GetParam().file);
    start();
    auto* device = dynamic_cast<PEnum*>(tree->getParam(9051));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getSelectedValue(), GetParam().selected);
    {
        std::lock_guard lock(model->encoderHost->applyMutex);
        EXPECT_EQ(model->engineSettings->soundcardIndex, GetParam().selected);
    }
    stop();
}

INSTANTIATE_TEST_SUITE_P(MainWorker, DefaultDevice,
                         ::testing::Values(DeviceCase{"NotInTheFile", "[Web interface]\nWebPort=9090\n", 1},
                                           DeviceCase{"GoneDevice", "[Input sound card]\nDevice ID=Gone card (ALSA)\n",
                                                      PEnum::kExtraValue}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
