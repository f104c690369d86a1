// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Entry.h"

#include <portaudio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/ExceptionReports.h"
#include "app/LockOrderLog.h"
#include "app/MainWorker.h"
#include "app/ModelCommon.h"
#include "app/ParamContext.h"
#include "app/ShellState.h"
#include "app/TrayMenu.h"
#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "core/Threads.h"
#include "core/Version.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "params/SettingsPaths.h"
#include "platform/Clock.h"
#include "platform/DesktopShell.h"
#include "platform/ErrorText.h"
#include "platform/Thread.h"
#include "soundcard/AudioEnvironment.h"

namespace {

constexpr auto kSignalWait = std::chrono::milliseconds(100);
constexpr long kSignalWaitNanoseconds = std::chrono::nanoseconds(kSignalWait).count();
constexpr auto kShutdownLimit = std::chrono::seconds(10);
constexpr const char* kShutdownUnfinished = "Shutdown did not finish within 10 s; exiting";

// Blocked here, before any thread exists, so every thread inherits the mask
// and the entry alone takes them, when it is ready for them.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return set;
}

void requestStop() {
    {
        MutexLock lock(shell::modelMutex);
        if (ModelCommon* model = shell::model.load())
            model->config->logger().log(TessarelLogger::LevelInfo, "Received interrupt signal, shutting down");
    }
    shell::quitRequested.store(1);
    shell::stopEvent.set();
}

// A driver can hold a thread that the orderly stop waits for: the process ends
// without it. The configuration is taken over first, so that the logger stays
// while it writes the line out; nothing is released after that.
[[noreturn]] void exitUnfinishedShutdown(const std::weak_ptr<TessarelInstanceConfig>& configuration) {
    const std::shared_ptr<TessarelInstanceConfig> config = configuration.lock();
    if (config && config->logger().isEnabled()) {
        config->logger().log(TessarelLogger::LevelCritical, "{}", kShutdownUnfinished);
        config->logger().shutdown();  // bounded
    } else {
        TessarelLogger::LogRecord record{};
        record.level = TessarelLogger::LevelCritical;
        std::snprintf(record.text, sizeof record.text, "%s\n", kShutdownUnfinished);
        record.time = platform::WallClock::system().now100ns();
        char line[TessarelLogger::kMaxLineBytes];
        const size_t length = TessarelLogger::formatLogLine(record, line);
        std::fflush(stdout);
        [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, length);
    }
    std::fflush(stdout);
    _exit(1);
}

// Whether path is a regular file (not a link) that this process may read.
bool readableFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st{};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

// Resolves and creates the settings folder, checks that it can be written and
// takes the instance lock on it. A folder that cannot be written serves when
// it holds a settings file to read: the load then says that changes are not
// kept. Says on standard output why not, and returns false, when the folder is
// of no use or another instance holds it.
bool claimSettingsFolder(int instance, SettingsPaths* paths, SettingsFolderLock* lock) {
    std::string error;
    if (!resolveSettingsPaths(instance, paths, &error)) {
        if (!error.empty()) error[0] = char(std::toupper(static_cast<unsigned char>(error[0])));
        std::printf("%s\n", error.c_str());
        return false;
    }
    const std::string folder = parentFolder(paths->userFile);
    bool writable = true;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        const int code = errno;
        if (!readableFile(paths->userFile) && !readableFile(paths->userFile + ".bak")) {
            std::printf("Cannot write to the settings folder %s: %s\n", folder.c_str(),
                        platform::errorText(code).c_str());
            return false;
        }
        writable = false;
    }
    std::string failedWith;
    const int code = lockSettingsFolder(*paths, writable, lock, &failedWith);
    if (code == EWOULDBLOCK) {
        std::printf("Another Tessarel instance is running with settings folder %s\n", folder.c_str());
        return false;
    }
    if (code != 0) {
        std::printf("Cannot lock the settings folder %s with %s: %s\n", folder.c_str(), failedWith.c_str(),
                    platform::errorText(code).c_str());
        return false;
    }
    return true;
}

}  // namespace

void resetStartupGlobals() noexcept {
    LastError::clear();
}

int runEntry() {
    resetStartupGlobals();
    const sigset_t stopSignals = blockStopSignals();
    installFatalSignalReports();
    prepareAudioEnvironment(nullptr);

    std::printf("This is Tessarel %s/build %s.\n", kTessarelVersion, kTessarelBuild);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);

    // Before anything is opened: no sound card, socket or log file for an
    // instance that cannot keep its settings, or that would share them.
    constexpr int kInstance = 0;
    SettingsPaths paths;
    SettingsFolderLock folderLock;
    if (!claimSettingsFolder(kInstance, &paths, &folderLock)) {
        std::fflush(stdout);
        return 1;
    }

    shell::application = new Application;
    Application& application = *shell::application;
    ModelOptions options;
    options.settingsPaths = std::move(paths);
    auto* model = new ModelCommon(kInstance, std::move(options));
    const std::weak_ptr<TessarelInstanceConfig> configuration = model->config;
    logLockOrderBreaks(configuration);
    application.model = model;
    auto* tree = new ParamTree(&application);
    // The scope displays read the sample histories through these until the tree goes.
    auto views = std::make_unique<ParamCaptureViews>();
    buildParameters(*tree, makeParamBuilderContext(*model, *tree, views.get()));
    application.paramTree = tree;
    shell::model.store(model);

    platform::setCurrentThreadPriority(0, nullptr);
    shell::webDialog.store(createWebDialog());

    std::atomic<bool> workerFinished{false};
    std::thread worker = startInstanceThread(*model->config, "Main worker", ThreadPriority::Lowest, [&] {
        runMainThread();
        workerFinished.store(true);
    });

    // The first stop signal starts the time the stop may take; a second one,
    // or the end of that time, ends the process.
    std::optional<std::chrono::steady_clock::time_point> stopSignalled;
    const auto serveStopSignals = [&](const timespec& wait) {
        siginfo_t info;
        const bool signalled = sigtimedwait(&stopSignals, &info, &wait) > 0;
        if (signalled) {
            if (stopSignalled) exitUnfinishedShutdown(configuration);
            stopSignalled = std::chrono::steady_clock::now();
        }
        if (stopSignalled && std::chrono::steady_clock::now() - *stopSignalled >= kShutdownLimit)
            exitUnfinishedShutdown(configuration);
        return signalled;
    };

    // A stop signal during start-up is acted on once start-up is done.
    const timespec noWait{0, 0};
    while (!shell::startedEvent.waitFor(kSignalWait)) serveStopSignals(noWait);
    serveStopSignals(noWait);
    if (stopSignalled) requestStop();

    const timespec step{0, kSignalWaitNanoseconds};
    while (!stopSignalled && shell::quitRequested.load() == 0 && !workerFinished.load()) {
        if (serveStopSignals(step)) {
            requestStop();
            break;
        }
        // The dialog and the tray menu use the model root: never while it goes.
        MutexLock lock(shell::modelMutex);
        platform::currentDesktopShell().serviceEvents([] { return shell::quitRequested.load() != 0; });
    }

    // A stop that did not come by signal (the tray's quit) has the same time.
    if (!stopSignalled) stopSignalled = std::chrono::steady_clock::now();
    while (!workerFinished.load()) serveStopSignals(step);
    if (worker.joinable()) worker.join();
    return 0;
}
