// SPDX-License-Identifier: GPL-3.0-or-later
// web-test-server [--allow TEXT] [--port N] [--routes | --update] [--full-error-list]
// The web server with the test router (echo, /text/<n>, /binary/<n>, /throw,
// /hold/<ms>; with --update also the update request and "/st") and short time
// limits, on a real model root over the stand-in for PortAudio; with --routes
// the program's route chain over the test file tables instead. With
// --full-error-list the error list (11086) holds 64 messages of 256
// characters. Without --port (or with 0) the kernel chooses the port. Prints
// "port <n>" once it listens; ends on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "params/PVelkorKoekError.h"
#include "params/ParamIds.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/TestRouter.h"
#include "tests/web/support/UpdateTestRouter.h"
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"
#include "web/server/Routes.h"

namespace web {
extern const EmbeddedFileTable testFrontTable;
extern const EmbeddedFileTable testLegacyTable;
}  // namespace web

int main(int argc, char** argv) {
    std::string allow = "127.0.0.1";
    int port = 0;
    bool routes = false;
    bool update = false;
    bool fullErrorList = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--allow") == 0 && i + 1 < argc) {
            allow = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--routes") == 0) {
            routes = true;
        } else if (std::strcmp(argv[i], "--update") == 0) {
            update = true;
        } else if (std::strcmp(argv[i], "--full-error-list") == 0) {
            fullErrorList = true;
        } else {
            std::fprintf(stderr,
                         "usage: web-test-server [--allow TEXT] [--port N] [--routes | --update] [--full-error-list]\n");
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits it

    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    for (int slot = 0; fullErrorList && slot < ErrorListTable::kSlots; ++slot) {
        std::string text(ErrorListTable::kTextSize, static_cast<char>('a' + slot % 26));
        text[0] = static_cast<char>('A' + slot / 26);  // no digits: numbers aside, texts would repeat
        static_cast<PVelkorKoekError&>(model.param(param_id::kErrorList)).table().addMessage(text.c_str(), 0);
    }
    web::ServerOptions options;
    options.headTimeout = std::chrono::milliseconds(2000);
    options.frameTimeout = std::chrono::milliseconds(2000);
    options.idleTimeout = std::chrono::milliseconds(5000);
    options.sendTimeout = std::chrono::milliseconds(2000);
    options.serverLockTimeout = std::chrono::milliseconds(500);
    options.settingsLockTimeout = std::chrono::milliseconds(500);
    options.listenRetry = std::chrono::milliseconds(500);
    options.anyFreePort = port == 0;
    std::shared_ptr<web::HttpRouter> router = std::make_shared<webtest::TestRouter>();
    if (routes) {
        web::RouteOptions files;
        files.front = &web::testFrontTable;
        files.legacy = &web::testLegacyTable;
        router = std::make_shared<web::WebRouter>(web::programRouteHandlers(), files);
    } else if (update) {
        router = std::make_shared<webtest::UpdateTestRouter>();
    }
    web::HttpServer server(router, options);
    if (!server.start(model.app, port, allow.c_str())) {
        std::fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("port %d\n", server.boundPort());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
