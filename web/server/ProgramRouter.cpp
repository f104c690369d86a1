// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/ProgramRouter.h"

#include "web/server/FramesRoutes.h"
#include "web/server/JsonApi.h"
#include "web/server/Routes.h"
#include "web/server/UpdateRequest.h"
#include "web/server/WidgetScriptRoute.h"

namespace web {

std::shared_ptr<HttpRouter> makeProgramRouter() {
    RouteHandlers handlers;
    // "/update" and "/json" share their front: session, pacing, refresh after a change.
    handlers.update = [](RouteContext& c) { handleUpdateRequest(c, handleJsonRequest); };
    handlers.json = handlers.update;
    handlers.openSession = openBrowserSession;
    handlers.widgetScript = handleWidgetScriptRequest;
    handlers.menuPage = serveMenuPage;
    handlers.settingsPage = serveSettingsPage;
    return std::make_shared<WebRouter>(std::move(handlers), RouteOptions{});
}

}  // namespace web
