// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/ProgramRouter.h"

#include "web/server/FramesRoutes.h"
#include "web/server/JsonApi.h"
#include "web/server/UpdateRequest.h"
#include "web/server/WidgetScriptRoute.h"

namespace web {

// Builds the table of handlers that the web router dispatches to, passing handleJsonRequest into
// the update handler, and makeProgramRouter wraps that table with default route options in a
// router its callers share.
RouteHandlers programRouteHandlers() {
    RouteHandlers handlers;
    // One handler for both: the session, pacing and refresh steps are shared.
    handlers.update = [](RouteContext& c) REQUIRES(serverLock, settingsLock()) { handleUpdateRequest(c, handleJsonRequest); };
    // Copied from update, so it has to stay below that assignment.
    handlers.json = handlers.update;
    handlers.widgetScript = handleWidgetScriptRequest;
    handlers.menuPage = serveMenuPage;
    handlers.settingsPage = serveSettingsPage;
    handlers.openSession = openBrowserSession;
    handlers.sampleWait = updateSampleWait;
    return handlers;
}

std::shared_ptr<WebRouter> makeProgramRouter() {
    return std::make_shared<WebRouter>(programRouteHandlers(), RouteOptions{});
}

}  // namespace web
