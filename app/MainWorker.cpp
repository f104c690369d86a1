// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MainWorker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/DisplayRefresh.h"
#include "app/ModelCommon.h"
#include "app/ShellState.h"
#include "app/TrayIcon.h"
#include "app/WebServerSeam.h"
#include "core/InstanceConfig.h"
#include "core/Status.h"
#include "params/PEnum.h"
#include "params/PVelkorKoekError.h"
#include "params/Param.h"
#include "params/ParamTree.h"
#include "params/ParamIds.h"
#include "params/SettingsFile.h"
#include "params/SettingsLock.h"
#include "platform/Clock.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardList.h"

namespace {

constexpr const char* kNoSoundcard = "Cannot retrieve default soundcard";

}  // namespace

int findDefaultSoundcard(ModelCommon& model) {
    TessarelInstanceConfig& config = *model.config;
    SoundcardList list(&config, PortaudioWrapper::instance());
    const int device = list.findInputDevice();
    {
        RecursiveMutexLock lock(model.encoderHost->applyMutex);
        model.engineSettings->soundcardIndex = device;
    }
    if (device < 0) {
        char line[kStatusLineSize];
        const int length = formatStatusLine(line, platform::WallClock::system().now100ns(), kNoSoundcard);
        StatusMessage message{};
        message.type = StatusError;
        message.key = 0;
        const size_t kept = std::min<size_t>(size_t(std::max(length, 0)), kStatusMaxChars);
        std::memcpy(message.text, line, kept);
        message.text[kept] = '\0';
        config.statusRing().push(message);
        config.logger().log(TessarelLogger::LevelError, "{}", kNoSoundcard);
    }
    return device;
}

void routeStatusToErrorList(ModelCommon& model, ParamTree& tree) {
    if (auto* errorList = dynamic_cast<PVelkorKoekError*>(tree.getParam(param_id::kErrorList)))
        model.config->statusRing().routeTo(&errorList->table());
}

void selectDefaultSoundcard(ParamTree& tree, const std::vector<int32_t>& appliedIds, int defaultDevice) {
    if (defaultDevice < 0) return;
    if (std::find(appliedIds.begin(), appliedIds.end(), param_id::kInputDevice) != appliedIds.end()) return;
    if (auto* device = dynamic_cast<PEnum*>(tree.getParam(param_id::kInputDevice))) device->setValue(defaultDevice);
}

int runMainThread() {
    Application& application = *shell::application;
    ModelCommon* model = shell::model.load();
    ParamTree* tree = application.paramTree;
    TessarelInstanceConfig& config = *model->config;
    TessarelLogger::Logger& log = config.logger();

    // Nothing sets the flag before this thread runs: the stop signals wait
    // until the entry serves them, after start-up.
    shell::quitRequested.store(0);
    const int defaultDevice = findDefaultSoundcard(*model);
    shell::tree.store(tree);
    routeStatusToErrorList(*model, *tree);

    {
        // Nothing else runs on the parameters yet; the lock is the one their values need.
        settingsLock().lock();
        BoundedLockHold settings(settingsLock(), std::adopt_lock);
        std::vector<int32_t> applied;
        const bool changesKept = loadSettings(*tree, *model->settingsPaths, config, &applied);
        selectDefaultSoundcard(*tree, applied, defaultDevice);
        model->encoderHost->paramTree.store(tree);
        // The first apply takes the file over the defaults: no operator changed anything,
        // so it logs no change.
        refreshAndApplyStreamSettings(*tree, *model);
        model->settingsLoaded.store(changesKept ? 1 : 2);
        refreshParametersThrice(*tree, *model);
    }

    bool runWeb;
    int port;
    std::string allowed;
    {
        RecursiveMutexLock lock(model->encoderHost->applyMutex);
        runWeb = model->webServerShouldRun();
        port = model->webPort;
        allowed = model->allowedAddresses;
    }
    if (runWeb) {
        // Its listener says where it listens, at once or after a retry.
        startWebServer(application, port, allowed.c_str());
        if (port == 0) noteListensNowhere(*model);
    } else {
        // Only the settings file switches it off; a machine without a screen has only the
        // file to undo it, and the program writes the file over at its stop.
        log.log(TessarelLogger::LevelWarning,
                "The web interface is switched off; to switch it on, stop the program, set WebEnab=1 under "
                "[Web interface] in {} (or run seed-settings --set 524=1) and start the program again",
                model->settingsPaths->userFile);
    }
    shell::startedEvent.set();

    const ShellWindowHandle dialog = shell::webDialog.load();
    addTrayIcon(dialog);
    std::thread tray = startTrayIconThread();

    while (!shell::stopEvent.waitFor(std::chrono::milliseconds(1000))) {
    }
    // However the stop came, the entry's loop ends with this thread.
    shell::quitRequested.store(1);

    stopTrayIconThread(tray);
    removeTrayIcon(dialog);
    // Settings changed through the web and not yet saved are kept; otherwise
    // the file is left exactly as it is. The load said so when they cannot be.
    if (shutDownWebServer() && model->settingsLoaded.load() == 1) {
        // A key derivation may still be writing the parameters.
        settingsLock().lock();
        BoundedLockHold settings(settingsLock(), std::adopt_lock);
        saveSettingsFile(*tree, *model->settingsPaths, config);
    }
    log.log(TessarelLogger::LevelInfo, "Tessarel stopping.");

    {
        MutexLock lock(shell::modelMutex);
        shell::model.store(nullptr);
        shell::tree.store(nullptr);
        application.model = nullptr;
        application.paramTree = nullptr;
    }
    delete model;  // the logger shuts down in here
    delete tree;
    return 0;
}
