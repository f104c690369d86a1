// SPDX-License-Identifier: GPL-3.0-or-later
// Entry of the encoder: banner, instance configuration and logging, the
// parameters and their settings file, then it runs until a console signal asks
// it to stop.
#include <portaudio.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "core/SystemInfo.h"
#include "core/TessarelStatus.h"
#include "core/Version.h"
#include "params/PEnum.h"
#include "params/PVelkorKoekError.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "params/SettingsPaths.h"

namespace {

// The stop signals are blocked in every thread and taken by the main thread
// alone, so no handler runs in the middle of another thread's work.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return set;
}

}  // namespace

int main() {
    LastError::clear();
    const sigset_t stopSignals = blockStopSignals();

    std::printf("This is Tessarel %s/build %s.\n", kTessarelVersion, kTessarelBuild);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);

    auto config = std::make_shared<TessarelInstanceConfig>(0);
    config->setStatus(std::make_shared<StandaloneTessarelStatus>(config.get()));
    const SystemCapabilities& caps = detectSystemCapabilities();

    SettingsPaths paths;
    std::string pathError;
    std::vector<std::string> pathWarnings;
    if (!resolveSettingsPaths(0, &paths, &pathError, &pathWarnings)) {
        std::fprintf(stderr, "Cannot resolve the settings paths: %s\n", pathError.c_str());
        return 1;
    }
    config->setUpLogging(paths.logFolder);

    TessarelLogger::Logger& log = config->logger();
    log.log(TessarelLogger::LevelInfo, "Starting Tessarel {} / build {}", kTessarelVersion, kTessarelBuild);
    log.log(TessarelLogger::LevelInfo, "System: {}", describeSystemCapabilities(caps));
    for (const std::string& warning : pathWarnings) log.log(TessarelLogger::LevelWarning, "{}", warning);

    Application application;
    ParamTree tree(&application);
    ParamBuilderContext context;
    // Until the encoder runs, parameter changes that would reach it are only logged.
    context.applyStreamSettings = [&log] { log.log(TessarelLogger::LevelInfo, "Stream settings changed"); };
    context.keyAction = [&log](int buttonId) {
        log.log(TessarelLogger::LevelInfo, "Stream key button {} pressed", buttonId);
    };
    context.serialDevices = listSerialDevices();
    buildParameters(tree, context);

    if (auto* errorList = dynamic_cast<PVelkorKoekError*>(tree.getParam(11086)))
        config->statusRing().routeTo(&errorList->table());

    loadSettings(tree, paths, *config);
    application.notifyEnabled = 1;

    siginfo_t info{};
    while (sigwaitinfo(&stopSignals, &info) < 0) {
    }

    log.log(TessarelLogger::LevelInfo, "Received interrupt signal, shutting down");
    // Settings changed through the program are kept at the orderly stop.
    if (saveSettingsFile(tree, paths, *config)) application.dirty = 0;
    log.log(TessarelLogger::LevelInfo, "Tessarel stopping.");
    log.shutdown();
    return 0;
}
