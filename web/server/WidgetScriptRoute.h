// SPDX-License-Identifier: GPL-3.0-or-later
// "/objects.js": the browser session of the request, then the widget script
// written straight to the connection.
// Run by a request worker under the server lock and the settings lock.
#pragma once

#include <cstdint>

#include "params/SettingsLock.h"
#include "web/content/WidgetScript.h"
#include "web/server/HttpRouter.h"
#include "web/server/ServerLock.h"
#include "web/server/SessionTable.h"

namespace web {

// The session of a script request: 0 opens one (and then looks it up, as
// every request does), -1 is the remote-control client (client 29, the table
// untouched), any other id is looked up. False when no slot holds the id.
struct ScriptSession {
    int32_t guiIndex = 0;
    int client = 0;
};
// `owner`: the client's address, whose session a new one is.
bool resolveScriptSession(SessionTable& sessions, int argument, ScriptSession& session, uint32_t owner = 0);

// Writes into the turn's reply; a failed write marks the reply's output so
// the worker ends the connection.
class ConnectionSink final : public ScriptSink {
public:
    explicit ConnectionSink(Reply& reply) : reply_(reply) {}
    bool send(const char* data, std::size_t size) override;

private:
    Reply& reply_;
};

// Nothing is sent without a tree or while the server stops; an unknown
// session gets the 409 reply alone.
void handleWidgetScriptRequest(RouteContext& context, int session) REQUIRES(serverLock, settingsLock());

}  // namespace web
