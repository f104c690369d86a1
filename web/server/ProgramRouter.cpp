// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/ProgramRouter.h"

#include "web/server/FramesRoutes.h"
#include "web/server/Routes.h"
#include "web/server/WidgetScriptRoute.h"

namespace web {

std::shared_ptr<HttpRouter> makeProgramRouter() {
    RouteHandlers handlers;
    handlers.widgetScript = handleWidgetScriptRequest;
    handlers.menuPage = serveMenuPage;
    handlers.settingsPage = serveSettingsPage;
    return std::make_shared<WebRouter>(std::move(handlers), RouteOptions{});
}

}  // namespace web
