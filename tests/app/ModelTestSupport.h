// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the model-root, controller and stream-settings tests: a model
// root in a temporary folder with a short pause after each add, an audio
// source whose start and stop are counted and can be held, a log recorder
// and a polling wait.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Controller.h"
#include "app/ModelCommon.h"
#include "core/InstanceConfig.h"
#include "tests/soundcard/fakeportaudio/FakePortAudio.h"
#include "tests/support/Files.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingLogSink.h"

namespace apptest {

using testsupport::TempFolder;

using testsupport::eventually;

// Threads of this process with the given name. A joined thread may stay
// listed for a moment while the kernel finishes its exit.
inline int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) ++count;
    }
    closedir(tasks);
    return count;
}

// Waits (up to timeout) until no thread of that name is left.
inline bool noThreadNamed(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([&] { return threadsNamed(name) == 0; }, timeout);
}

// Every record the logger writes, control records included, in order.
class LogRecorder {
public:
    struct Line {
        int level;
        std::string text;
        size_t fakeCalls;  // PortAudio calls recorded by the fake when the line arrived
    };

    // Attaches without switching logging on.
    void attach(TessarelInstanceConfig& config) {
        config.logger().addSink(std::make_unique<testsupport::RecordingLogSink>(
            log_, testsupport::RecordingLogSink::ControlRecords::Keep,
            [arrivals = arrivals_](const testsupport::RecordedLine& recorded) {
                const Line line{recorded.level, recorded.text, fakepa::calls().size()};
                if (arrivals->hook) arrivals->hook(line);
                arrivals->fakeCalls.push_back(line.fakeCalls);
            }));
    }
    // Runs on the logger thread as each record arrives.
    void onRecord(std::function<void(const Line&)> hook) {
        std::lock_guard lock(log_->mutex);
        arrivals_->hook = std::move(hook);
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(log_->mutex);
        std::vector<Line> lines;
        for (size_t i = 0; i < log_->lines.size(); ++i)
            lines.push_back({log_->lines[i].level, log_->lines[i].text, arrivals_->fakeCalls[i]});
        return lines;
    }
    size_t count(const std::string& text) const { return testsupport::countLines(lines(), text); }
    size_t countStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const Line& line : lines()) n += line.text.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitFor(const std::string& text, size_t n = 1) const {
        return eventually([&] { return count(text) >= n; });
    }

private:
    // What the sinks add to each line; guarded by the log's mutex.
    struct Arrivals {
        std::vector<size_t> fakeCalls;  // one per line
        std::function<void(const Line&)> hook;
    };
    std::shared_ptr<testsupport::RecordedLog> log_ = std::make_shared<testsupport::RecordedLog>();
    std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
};

// What the stand-in source saw; its start can be held on a gate.
struct SourceRecord {
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int stops = 0;
    bool holdStart = false;
    std::vector<int> createdFor;     // device index of each creation
    std::vector<bool> gpsRestartAt;  // the GPS restart flag at each creation
    std::function<void()> onStop;

    int startCount() {
        std::lock_guard lock(mutex);
        return starts;
    }
    int stopCount() {
        std::lock_guard lock(mutex);
        return stops;
    }
    void setHold(bool hold) {
        std::lock_guard lock(mutex);
        holdStart = hold;
        changed.notify_all();
    }
};

class GatedSource final : public AudioSource {
public:
    GatedSource(TessarelInstanceConfig* config, BlockSink* sink, std::shared_ptr<SourceRecord> record)
        : AudioSource(config, sink, nullptr), record_(std::move(record)) {}
    void start() override {
        std::unique_lock lock(record_->mutex);
        ++record_->starts;
        record_->changed.notify_all();
        record_->changed.wait(lock, [&] { return !record_->holdStart; });
    }
    void stop() override {
        std::function<void()> onStop;
        {
            std::lock_guard lock(record_->mutex);
            ++record_->stops;
            onStop = record_->onStop;
        }
        if (onStop) onStop();
    }

private:
    std::shared_ptr<SourceRecord> record_;
};

inline ControllerOptions gatedControllerOptions(const std::shared_ptr<SourceRecord>& record,
                                                std::chrono::milliseconds addPause) {
    ControllerOptions options;
    options.sender.addPause = addPause;
    options.makeSource = [record](TessarelStandaloneEncoderController& controller, int index) {
        {
            std::lock_guard lock(record->mutex);
            record->createdFor.push_back(index);
            record->gpsRestartAt.push_back(controller.config->streamSettings.gpsRestart.load());
        }
        return std::make_unique<GatedSource>(controller.config, &controller.blockSink(), record);
    };
    return options;
}

inline void useFakeInputDevice() { fakepa::setDevices({fakepa::Device{"Test input"}}, 0); }

inline ModelOptions optionsIn(const TempFolder& folder) {
    ModelOptions options;
    SettingsPaths paths;
    paths.baseName = "tessarel";
    paths.userFile = folder.path() + "/tessarel.ini";
    paths.commonFile = folder.path() + "/common.ini";
    paths.logFolder = folder.path() + "/tessarel.log";
    options.settingsPaths = paths;
    return options;
}

// A model root in its own folder, with the stand-in source.
struct TestModel {
    explicit TestModel(std::chrono::milliseconds addPause = std::chrono::milliseconds(1),
                       std::function<void(ModelOptions&)> adjust = {}) {
        useFakeInputDevice();
        ModelOptions options = optionsIn(folder);
        options.controller = gatedControllerOptions(source, addPause);
        if (adjust) adjust(options);
        model = std::make_unique<ModelCommon>(0, std::move(options));
    }

    EncoderHost& host() { return *model->encoderHost; }
    EngineSettings& settings() { return *model->engineSettings; }
    StreamSettings& stream() { return model->config->streamSettings; }
    TessarelStandaloneEncoderController& controller() { return *model->encoderHost->controller; }
    Networking::Sender& sender() { return controller().sender; }
    void apply() { host().applyStreamSettings(); }
    // Rows as the sender's socket thread sees them once every command is taken.
    bool settled() { return sender().pendingCommandCount() == 0; }

    TempFolder folder{"tessarel-model"};
    std::shared_ptr<SourceRecord> source = std::make_shared<SourceRecord>();
    std::unique_ptr<ModelCommon> model;
};

}  // namespace apptest
