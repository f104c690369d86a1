// SPDX-License-Identifier: GPL-3.0-or-later
// Entry of the encoder: banner, instance configuration and logging, then it runs
// until a console signal asks it to stop.
#include <portaudio.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "core/SystemInfo.h"
#include "core/TessarelStatus.h"
#include "core/Version.h"
#include "platform/ErrorText.h"
#include "platform/Paths.h"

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

    const std::string profile = platform::profileFolder();
    const std::string logFolder = profile + "/tessarel.log";
    if (!platform::makePrivateFolders(profile)) {
        const int error = errno;
        std::fprintf(stderr, "Cannot create folder %s: %s\n", profile.c_str(), platform::errorText(error).c_str());
    }
    config->setUpLogging(logFolder);

    TessarelLogger::Logger& log = config->logger();
    log.log(TessarelLogger::LevelInfo, "Starting Tessarel {} / build {}", kTessarelVersion, kTessarelBuild);
    log.log(TessarelLogger::LevelInfo, "System: {}", describeSystemCapabilities(caps));

    siginfo_t info{};
    while (sigwaitinfo(&stopSignals, &info) < 0) {
    }

    log.log(TessarelLogger::LevelInfo, "Received interrupt signal, shutting down");
    log.log(TessarelLogger::LevelInfo, "Tessarel stopping.");
    log.shutdown();
    return 0;
}
