// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/WebServerSeam.h"

#include <atomic>
#include <cstdio>

#include "app/ModelCommon.h"
#include "app/ShellState.h"
#include "core/InstanceConfig.h"
#include "platform/Mutex.h"
#include "params/Param.h"

namespace {

std::atomic<bool> standInAnnounced{false};

struct SeamState {
    Mutex mutex;
    WebServerFactory factory GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
};

SeamState& seam() {
    static SeamState state;
    return state;
}

bool startLocked(SeamState& state, Application& application, int port, const char* allowed) REQUIRES(state.mutex) {
    std::unique_ptr<WebServerSeam> server =
        state.factory ? state.factory() : std::make_unique<StandInWebServer>();
    if (!server) return false;
    auto* model = static_cast<ModelCommon*>(application.model);
    server->listenerNote = [model](int port) {
        if (port > 0) {
            std::printf("Web interface at http://127.0.0.1:%d/\n", port);
            std::fflush(stdout);
        } else if (model) {
            noteListensNowhere(*model);
        }
    };
    const bool listens = server->start(application, port, allowed);
    shell::webServer.store(server.release());
    return listens;
}

// Returns the unsaved-changes flag of the server it stopped, read once it has
// stopped, so that a change made while it stopped counts. The seam's lock keeps
// starts and stops of the server one at a time.
bool stopLocked() REQUIRES(seam().mutex) {
    std::unique_ptr<WebServerSeam> server(shell::webServer.exchange(nullptr));
    if (!server) return false;
    server->stop();
    return server->unsavedChanges();
}

}  // namespace

bool StandInWebServer::start(Application& application, int, const char*) {
    auto* model = static_cast<ModelCommon*>(application.model);
    if (model && model->config && !standInAnnounced.exchange(true)) {
        model->config->logger().log(TessarelLogger::LevelInfo, "The web interface is not part of this build");
    }
    return false;
}

void noteListensNowhere(ModelCommon& model) {
    // A machine without a screen has only the file to undo it; the program writes
    // the file over at its stop, so the way back begins with the stop.
    model.config->logger().log(TessarelLogger::LevelWarning,
                               "The web interface listens nowhere: its port is 0; to give it one, stop the program, "
                               "set WebPort to a port from 1 to 65535 under [Web interface] in {} (or run "
                               "seed-settings --set 525=PORT) and start the program again",
                               model.settingsPaths->userFile);
}

void setWebServerFactory(WebServerFactory factory) {
    MutexLock lock(seam().mutex);
    seam().factory = std::move(factory);
}

namespace {
AllowedAddressesCheck& allowedCheck() {
    static AllowedAddressesCheck check;
    return check;
}
}  // namespace

void setAllowedAddressesCheck(AllowedAddressesCheck check) { allowedCheck() = std::move(check); }

const AllowedAddressesCheck& allowedAddressesCheck() { return allowedCheck(); }

bool replaceWebServer(Application& application, int port, const char* allowed, bool run) {
    MutexLock lock(seam().mutex);
    if (seam().closed) return false;
    stopLocked();
    return run && startLocked(seam(), application, port, allowed);
}

// A server already there is replaced, never leaked.
bool startWebServer(Application& application, int port, const char* allowed) {
    return replaceWebServer(application, port, allowed);
}

bool shutDownWebServer() {
    MutexLock lock(seam().mutex);
    seam().closed = true;
    return stopLocked();
}

void resetWebServerSeam() {
    MutexLock lock(seam().mutex);
    stopLocked();
    seam().closed = false;
    seam().factory = nullptr;
    standInAnnounced.store(false);
}
