// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WidgetScriptRoute.h"

#include "web/content/FixedReplies.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"

namespace web {

// Maps the request's argument to the pair the script writer needs: the session id and its client
// number. `session` is assigned only on success, so a false return leaves it as the caller had it.
bool resolveScriptSession(SessionTable& sessions, int argument, ScriptSession& session, uint32_t owner) {
    if (argument == SessionTable::kRemoteId) {
        session = {SessionTable::kRemoteId, SessionTable::kRemoteBase};
        return true;
    }
    // Only 0 uses `owner`; the new session's id replaces the 0, so the lookup below finds its
    // client number.
    const int32_t id = argument == 0 ? sessions.openSession(owner).id : argument;
    const int client = sessions.findSession(id);
    if (client < 0) return false;
    session = {id, client};
    return true;
}

bool ConnectionSink::send(const char* data, std::size_t size) {
    // Only a negative result counts as failure; a write of 0 still reports success.
    if (reply_.write(data, size) >= 0) return true;
    reply_.out().sendFailed = true;
    return false;
}

void handleWidgetScriptRequest(RouteContext& context, int session) {
    HttpServer& server = context.server;
    ParamTree* tree = context.state.paramTree ? context.state.paramTree : server.paramTree;
    // Tested before the session is resolved, so a request that gets no script doesn't open a
    // session either.
    if (!tree || server.stopRequested.load()) return;
    ScriptSession resolved;
    WebInterfaceState& web = *context.webState;
    if (!resolveScriptSession(web.sessions, session, resolved, context.state.clientAddress)) {
        if (context.reply.write(kSessionGoneReply) < 0) context.reply.out().sendFailed = true;
        return;
    }
    // Each worker thread keeps its buffers, so they grow once.
    thread_local ScriptBuffers buffers;
    ConnectionSink sink(context.reply);
    // The stop flag goes by address, so a stop requested after the test above is still visible
    // during the writing.
    writeWidgetScript(sink, {tree, resolved.guiIndex, resolved.client, &web.helpTable, &server.stopRequested},
                      buffers);
}

}  // namespace web
