// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Entry.h"

#include <portaudio.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "app/ExceptionReports.h"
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
#include "platform/DesktopShell.h"
#include "platform/Thread.h"
#include "soundcard/AudioEnvironment.h"

namespace {

constexpr long kSignalWaitNanoseconds = 100 * 1000 * 1000;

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
        std::lock_guard lock(shell::modelMutex);
        if (ModelCommon* model = shell::model.load())
            model->config->logger().log(TessarelLogger::LevelInfo, "Received interrupt signal, shutting down");
    }
    shell::quitRequested.store(1);
    shell::stopEvent.set();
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

    shell::application = new Application;
    Application& application = *shell::application;
    auto* model = new ModelCommon(0);
    application.model = model;
    auto* tree = new ParamTree(&application);
    // The scope displays read the capture rings through these until the tree goes.
    auto views = std::make_unique<ParamCaptureViews>();
    buildParameters(*tree, makeParamBuilderContext(*model, *tree, views.get()));
    application.paramTree = tree;
    application.notifyEnabled.store(1);
    shell::model.store(model);

    platform::setCurrentThreadPriority(0, nullptr);
    shell::webDialog.store(createWebDialog());

    std::atomic<bool> workerFinished{false};
    std::thread worker = startInstanceThread(*model->config, "Main worker", ThreadPriority::Lowest, [&] {
        runMainThread();
        workerFinished.store(true);
    });
    shell::startedEvent.wait();

    const timespec step{0, kSignalWaitNanoseconds};
    while (shell::quitRequested.load() == 0 && !workerFinished.load()) {
        siginfo_t info;
        if (sigtimedwait(&stopSignals, &info, &step) > 0) {
            requestStop();
            break;
        }
        // The dialog and the tray menu use the model root: never while it goes.
        std::lock_guard lock(shell::modelMutex);
        platform::currentDesktopShell().serviceEvents([] { return shell::quitRequested.load() != 0; });
    }

    if (worker.joinable()) worker.join();
    return 0;
}
