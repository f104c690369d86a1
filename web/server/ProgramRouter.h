// SPDX-License-Identifier: GPL-3.0-or-later
// The program's route chain: the embedded tables, the build's folders and
// every page handler the server has.
#pragma once

#include <memory>

#include "web/server/HttpRouter.h"
#include "web/server/Routes.h"

namespace web {

// Every page of the server: updates, remote control, widget script, frames.
RouteHandlers programRouteHandlers();

std::shared_ptr<WebRouter> makeProgramRouter();

}  // namespace web
