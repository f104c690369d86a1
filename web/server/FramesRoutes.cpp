// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/FramesRoutes.h"

#include "web/content/frames/FramesPages.h"
#include "web/server/Reply.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"

namespace web {
namespace {

template <typename Write>
void writePage(RouteContext& c, Write write) REQUIRES(settingsLock()) {
    HttpServer& server = c.server;
    Reply& reply = c.reply;
    frames::PageOut out([&reply](const char* data, std::size_t size) { reply.write(data, size); });
    // Without its model the instance has no pages.
    ParamTree* tree = server.model ? server.paramTree : nullptr;
    WebInterfaceState& web = *c.webState;
    frames::FramesContext context{out, tree, web.framesState, web.menuElementId.load(), &server.stopRequested};
    write(context);
}

}  // namespace

void serveMenuPage(RouteContext& c, int session) {
    writePage(c, [&](frames::FramesContext& context) REQUIRES(settingsLock()) {
        frames::writeMenuPage(context, session);
    });
}

void serveSettingsPage(RouteContext& c, int width, int session) {
    if (session == 0) session = c.webState->sessions.openSession(c.state.clientAddress).id;
    writePage(c, [&](frames::FramesContext& context) REQUIRES(settingsLock()) {
        frames::writeSettingsPage(context, width, session);
    });
}

}  // namespace web
