// SPDX-License-Identifier: GPL-3.0-or-later
// The route chain of the web interface: fixed replies, the file and log
// routes, and the pages that later parts of the server provide through
// handlers. Cross-site requests never reach the handlers.
// Runs on a request worker: the routes that needsRouteLocks names under the
// server lock and the settings lock, the others under none.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/server/EmbeddedFiles.h"
#include "web/server/HttpRouter.h"
#include "web/server/LogPages.h"
#include "web/server/NumberText.h"
#include "web/server/StaticRoutes.h"
#include "web/server/WebInterfaceState.h"

namespace web {

// The pages of other parts of the server. An empty handler answers 404
// "Page not found" (and for "/left/" and "/right/" no header goes first).
struct RouteHandlers {
    RouteLocked<void(RouteContext&)> update;                   // "/update..."
    RouteLocked<void(RouteContext&)> json;                     // "/json..."
    RouteLocked<void(RouteContext&, int session)> widgetScript;  // "/objects.js..."
    // After the 200 header, which the route sends.
    RouteLocked<void(RouteContext&, int session)> menuPage;    // "/left/..."
    // After the 200 header, which the route sends unless the session is negative.
    RouteLocked<void(RouteContext&, int width, int session)> settingsPage;  // "/right/..."
    // Opens a browser session and returns its id ("/st").
    RouteLocked<int(RouteContext&)> openSession;
    // What "/update..." and "/json..." wait for before the locks.
    std::function<SampleWait(RouteContext&)> sampleWait;
};

struct RouteOptions {
    const EmbeddedFileTable* front = &frontFileTable;
    const EmbeddedFileTable* legacy = &legacyFileTable;
    const EmbeddedFileTable* html = &htmlFileTable;  // "/html/..."
    std::string htmlRoot;                              // not empty: "/html/..." from this folder instead
    std::string devImageDir = defaultDevImageDir();    // "/velkorimages/..."; empty: none
    LinePause logPause;                                 // empty: 1 ms after every 32 log lines
};

// Where a path goes, tried in this order; the first match takes it.
enum class Route {
    WebSocketRefusal,  // "/websocket"
    LogRedirect,       // "/log"
    LogList,           // "/log/"
    LogPage,           // "/log/<name>"
    FramesRoot,        // "/st"
    WidgetScript,      // "/objects.js..."
    Update,            // "/update..."
    Json,              // "/json..."
    MenuPage,          // "/left/..."
    Splash,            // "/empty/..."
    SettingsPage,      // "/right/..."
    LegacyFile,        // "/image/..." and "/files/..."
    DevelopmentImage,  // "/velkorimages/..."
    Favicon,           // "/favicon.ico..."
    File,              // any other "/...": "/html/" or the front-end table
    NotFound,          // no leading "/"
};
Route chooseRoute(const char* path) noexcept;

// The number after the first `mark` in the path, up to the next of `stops` or
// the end; 0 when the path has no mark.
RequestNumber readNumberAfter(const char* path, char mark, const char* stops) noexcept;

// The web interface's router: it owns the interface's state and hands it to
// its routes in their context.
class WebRouter final : public HttpRouter {
public:
    explicit WebRouter(RouteHandlers handlers = {}, RouteOptions options = {});
    void start(TessarelLogger::Logger* log) override { state_->start(log); }
    // The routes that read or change shared state: "/st", "/objects.js",
    // "/update", "/json", "/left/" and "/right/".
    bool needsRouteLocks(const char* path) const override;
    SampleWait sampleWait(RouteContext& context) override;
    void routeRequest(RouteContext& context) override;
    void routeLockedRequest(RouteContext& context) REQUIRES(serverLock, settingsLock()) override;

    WebInterfaceState& webState() noexcept { return *state_; }

private:
    // A route that cannot answer in frames ends an upgraded connection: true when it did.
    static bool closedForFrames(RouteContext& context, Route route);
    // The routes that need no lock.
    void routeOpen(RouteContext& context, Route route);
    RouteHandlers handlers_;
    RouteOptions options_;
    std::unique_ptr<WebInterfaceState> state_ = std::make_unique<WebInterfaceState>();
};

}  // namespace web
