// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/Routes.h"

#include "web/server/ErrorReply.h"

namespace web {

WebRouter::WebRouter(RouteHandlers handlers, RouteOptions options)
    : handlers_(std::move(handlers)), options_(std::move(options)) {}

bool WebRouter::needsRouteLocks(const char*) const { return true; }

void WebRouter::routeRequest(RouteContext& c) {
    sendErrorReply(c.state.upgraded, c.out, c.socket, 404, "NOT FOUND", "Page not found");
}

}  // namespace web
