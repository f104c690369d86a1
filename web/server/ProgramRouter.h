// SPDX-License-Identifier: GPL-3.0-or-later
// The program's route chain: the embedded tables, the build's folders and
// every page handler the server has.
// Its handlers run on the request workers; those of the locked routes under
// the server lock and the settings lock.
#pragma once

#include <memory>

#include "web/server/HttpRouter.h"
#include "web/server/Routes.h"

namespace web {

// Every page of the server: updates, remote control, widget script, frames.
RouteHandlers programRouteHandlers();

std::shared_ptr<WebRouter> makeProgramRouter();

}  // namespace web
