// SPDX-License-Identifier: GPL-3.0-or-later
// The "/left/" and "/right/" pages of the frames interface on the server: the
// socket, the tree, the menu element, the session and the shared page state.
// Run by a request worker under the server lock and the settings lock.
#pragma once

#include "params/SettingsLock.h"
#include "web/server/HttpRouter.h"
#include "web/server/ServerLock.h"

namespace web {

void serveMenuPage(RouteContext& context, int session) REQUIRES(serverLock, settingsLock());
// Session 0 opens a session first, whose id the page's scripts then carry.
void serveSettingsPage(RouteContext& context, int width, int session) REQUIRES(serverLock, settingsLock());

}  // namespace web
