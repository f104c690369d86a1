// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/Routes.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/ModelCommon.h"
#include "params/SettingsPaths.h"
#include "web/server/ErrorReply.h"
#include "web/server/WebSocketFrames.h"

namespace web {
namespace {

// Sorts a request path into a Route and answers it, through a handler or directly. chooseRoute is
// the one classifier, so the lock decision, the wait for samples and the dispatch agree on where a
// path goes. routeLockedRequest and routeRequest both put the router's state in the context, let
// closedForFrames end an upgraded connection whose route has no framed reply, and then dispatch.
// Routes on shared state are served in the locked switch; the others end in routeOpen from either
// entry.
bool equals(const char* path, std::string_view text) noexcept { return path == text; }

// The routes whose replies an upgraded connection gets as WebSocket messages.
bool answersInFrames(Route route) noexcept {
    // Favicon and NotFound belong here because routeOpen answers both with pageNotFound alone.
    return route == Route::Update || route == Route::Json || route == Route::Favicon || route == Route::NotFound;
}

bool beginsWith(const char* path, std::string_view prefix) noexcept {
    // strncmp stops at the end of a shorter path, so "/le" against "/left/" is a mismatch and
    // nothing past its terminator is read.
    return std::strncmp(path, prefix.data(), prefix.size()) == 0;
}

}  // namespace

RequestNumber readNumberAfter(const char* path, char mark, const char* stops) noexcept {
    const char* at = std::strchr(path, mark);
    // A missing mark gives a value of 0, which callers accept; a mark followed by text that is no
    // number gives an empty value, which they answer with 404.
    return at ? readRequestNumber(at + 1, stops) : RequestNumber{0, nullptr};
}

Route chooseRoute(const char* path) noexcept {
    if (equals(path, "/websocket")) return Route::WebSocketRefusal;
    if (equals(path, "/log")) return Route::LogRedirect;
    if (equals(path, "/log/")) return Route::LogList;
    // The exact "/log/" must be tested first, or the list would be taken for a log page with an
    // empty name.
    if (beginsWith(path, "/log/")) return Route::LogPage;
    // An exact match, so "/style.css" and even "/st?1" fall through to File.
    if (equals(path, "/st")) return Route::FramesRoot;
    if (beginsWith(path, "/objects.js")) return Route::WidgetScript;
    if (beginsWith(path, "/update")) return Route::Update;
    if (beginsWith(path, "/json")) return Route::Json;
    if (beginsWith(path, "/left/")) return Route::MenuPage;
    if (beginsWith(path, "/empty/")) return Route::Splash;
    if (beginsWith(path, "/right/")) return Route::SettingsPage;
    if (beginsWith(path, "/image/") || beginsWith(path, "/files/")) return Route::LegacyFile;
    if (beginsWith(path, "/velkorimages/")) return Route::DevelopmentImage;
    if (beginsWith(path, "/favicon.ico")) return Route::Favicon;
    // Must stay last of the slash tests, as it takes whatever they left, such as "/left" without
    // its closing slash. An empty path has '\0' here and becomes NotFound.
    if (path[0] == '/') return Route::File;
    return Route::NotFound;
}

namespace {

// "/left/<element>?<session>" and "/right/<element>,<width>?<session>": the
// element the frames show, the top heading for 0 (or none before the ',' or
// '?'); the bare prefix keeps the current one. False, and nothing taken, for a
// number that is none.
bool takeMenuElement(WebInterfaceState& web, const char* path, std::size_t prefix, const char* stops) noexcept {
    // This also keeps '\0' away from the strchr below, which would find the terminator of `stops`
    // and reset the element to the root.
    if (std::strlen(path) <= prefix) return true;
    const char* text = path + prefix;
    if (std::strchr(stops, *text)) {
        web.menuElementId.store(WebInterfaceState::kMenuRootId);
        return true;
    }
    // For "/right/25,640?7" with prefix 7 the text is "25,640?7", and reading stops at the ','
    // with 25.
    const std::optional<int32_t> element = readRequestNumber(text, stops).value;
    if (!element) return false;
    // One value for the whole router, not one per session: the last page request to store it wins.
    web.menuElementId.store(*element != 0 ? *element : WebInterfaceState::kMenuRootId);
    return true;
}

// The instance's log folder; empty (no log files) without a model root.
const std::string& logFolderOf(const RouteContext& c) {
    // Static because a reference is returned: the empty string must outlive the call.
    static const std::string none;
    const ModelCommon* model = c.state.model;
    return model && model->settingsPaths ? model->settingsPaths->logFolder : none;
}

// Writes a status of its own, so a route must decide on it before sending the 200 header.
void pageNotFound(RouteContext& c) noexcept {
    sendErrorReply(c.reply, 404, "NOT FOUND", "Page not found");
}

const char kPageType[] = "text/html; charset=UTF-8";

// The frameset of the legacy interface: menu, a one-pixel spacer, content.
void writeFramesRootPage(Reply& reply, int session) noexcept {
    static const char* const kOpening[] = {
        "<html>\n",
        "<head>\n",
        ("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
         "user-scalable=no\" />\n"),
        "<title>Velkor Tessarel Encoder web interface</title>\n",
        kIconLink,
        "<script type=\"text/javascript\">",
        "var top_gui_index = -1;",
        "var right_gui_index = -1;",
        "</script>",
        "</head>\n",
        "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n",
    };
    for (const char* text : kOpening) reply.write(text);
    // Room enough: the longer of the two formatted lines stays under 130 characters even with an
    // 11-character session number.
    char line[192];
    // Relative to "/st" this loads "/left/?<session>", whose empty element makes takeMenuElement
    // store the root, so opening the frameset returns the menu to its top.
    std::snprintf(line, sizeof line,
                  "  <FRAME src=\"left/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
                  "scrolling=\"no\" noresize>\n",
                  session);
    reply.write(line);
    reply.write("  <FRAME src=\"/html/Velkor/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                "name=\"white\" scrolling=\"no\" noresize>\n");
    std::snprintf(line, sizeof line,
                  "    <FRAME src=\"empty/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                  "name=\"right\" scrolling=\"auto\" noresize>\n",
                  session);
    reply.write(line);
    reply.write("</FRAMESET>\n");
    reply.write("<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n");
    reply.write("</html>\n");
}

}  // namespace

WebRouter::WebRouter(RouteHandlers handlers, RouteOptions options)
    : handlers_(std::move(handlers)), options_(std::move(options)) {}

// Also decides which routes refuse foreign origins. A new route that touches shared state must be
// listed here and get its case in routeLockedRequest.
bool WebRouter::needsRouteLocks(const char* path) const {
    switch (chooseRoute(path)) {
        case Route::FramesRoot:
        case Route::WidgetScript:
        case Route::Update:
        case Route::Json:
        case Route::MenuPage:
        case Route::SettingsPage: return true;
        default: return false;
    }
}

SampleWait WebRouter::sampleWait(RouteContext& c) {
    c.webState = state_.get();
    const Route route = chooseRoute(c.state.path);
    // A foreign origin is refused later anyway, so it gets no wait.
    if ((route == Route::Update || route == Route::Json) && handlers_.sampleWait && !c.state.foreignOrigin) {
        return handlers_.sampleWait(c);
    }
    return {};
}

void WebRouter::routeLockedRequest(RouteContext& c) {
    c.webState = state_.get();
    char* const path = c.state.path;
    Reply& reply = c.reply;
    // The routes that read or change shared state answer only pages of our own site.
    if (c.state.foreignOrigin && needsRouteLocks(path)) {
        reply.write(kForbiddenReply);
        return;
    }

    const Route route = chooseRoute(path);
    if (closedForFrames(c, route)) return;
    switch (route) {
        case Route::FramesRoot:
            if (!handlers_.openSession) return pageNotFound(c);
            sendHttpOkHeader(reply, kPageType, false);
            writeFramesRootPage(reply, handlers_.openSession(c));
            break;
        case Route::WidgetScript: {
            // "/objects.js" has 11 characters, so index 11 is the next character or the
            // terminator. "/objects.js?42" gives session 42, and a path without '?' there gives 0.
            const std::optional<int32_t> session = path[11] == '?' ? readRequestNumber(path + 12, "").value : 0;
            if (!handlers_.widgetScript || !session) return pageNotFound(c);
            handlers_.widgetScript(c, *session);
            break;
        }
        case Route::Update:
            if (!handlers_.update) return pageNotFound(c);
            handlers_.update(c);
            break;
        case Route::Json:
            if (!handlers_.json) return pageNotFound(c);
            handlers_.json(c);
            break;
        case Route::MenuPage: {
            const std::optional<int32_t> session = readNumberAfter(path, '?', "").value;
            // takeMenuElement comes last because it stores: with no handler or a bad session the
            // && stops earlier and the current element stays. The 6 is the length of "/left/".
            if (!handlers_.menuPage || !session || !takeMenuElement(*state_, path, 6, "?")) return pageNotFound(c);
            sendHttpOkHeader(reply, kPageType, false);
            handlers_.menuPage(c, *session);
            break;
        }
        case Route::SettingsPage: {
            // "/right/25,640?7" gives width 640 and session 7; "/right/25?7" has no ',' and gives
            // width 0.
            const std::optional<int32_t> width = readNumberAfter(path, ',', "?").value;
            const std::optional<int32_t> session = readNumberAfter(path, '?', "").value;
            // The store comes last here too, so a bad width or session changes nothing. The 7 is
            // the length of "/right/".
            if (!handlers_.settingsPage || !width || !session || !takeMenuElement(*state_, path, 7, ",?")) {
                return pageNotFound(c);
            }
            // A negative session gets the page's own refusal, with no header before it.
            if (*session >= 0) sendHttpOkHeader(reply, "text/html; charset=ISO-8859-1", false);
            handlers_.settingsPage(c, *width, *session);
            break;
        }
        // The routes that need no lock run as well under them.
        default: routeOpen(c, route); break;
    }
}

void WebRouter::routeRequest(RouteContext& c) {
    c.webState = state_.get();
    const Route route = chooseRoute(c.state.path);
    if (closedForFrames(c, route)) return;
    routeOpen(c, route);
}

bool WebRouter::closedForFrames(RouteContext& c, Route route) {
    // True tells the caller to write nothing more, since the close frame must be the last output.
    if (!c.state.upgraded || answersInFrames(route)) return false;
    // Their plain HTTP replies would break the frame stream: the connection ends cleanly instead.
    sendCloseFrame(c.reply, kClosePolicyViolation);
    c.state.closing = true;
    return true;
}

void WebRouter::routeOpen(RouteContext& c, Route route) {
    char* const path = c.state.path;
    Reply& reply = c.reply;
    // No default case, so compilers that check enum switches can point out a new Route left out
    // here.
    switch (route) {
        case Route::WebSocketRefusal: reply.write("HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n"); break;
        case Route::LogRedirect: reply.write("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"); break;
        case Route::LogList:
            sendHttpOkHeader(reply, kPageType, false);
            writeLogFileList(reply, logFolderOf(c));
            break;
        case Route::LogPage:
            // Skips the 5 characters of "/log/"; the name is not empty, as the bare "/log/" went
            // to LogList. Unlike the list, no header is sent here first.
            writeLogFilePage(reply, logFolderOf(c), path + 5, options_.logPause);
            break;
        case Route::Splash: serveSplashPage(reply); break;
        case Route::LegacyFile:
            // PageNotFound leaves the 404 to this caller. The table is held by plain pointer, so
            // it must not be null and must outlive the router.
            if (serveLegacyFile(*options_.legacy, reply, path) == StaticReply::PageNotFound) pageNotFound(c);
            break;
        case Route::DevelopmentImage:
            if (serveDevelopmentImage(options_.devImageDir.c_str(), reply, path) == StaticReply::PageNotFound) {
                pageNotFound(c);
            }
            break;
        case Route::File:
            if (serveFileRoute(*options_.front, *options_.html, options_.htmlRoot.c_str(), reply, path,
                               c.receiveBuffer) ==
                StaticReply::PageNotFound) {
                pageNotFound(c);
            }
            break;
        case Route::Favicon:
        case Route::NotFound: pageNotFound(c); break;
        // Never reached unlocked: the server routes them through routeLockedRequest.
        case Route::FramesRoot:
        case Route::WidgetScript:
        case Route::Update:
        case Route::Json:
        case Route::MenuPage:
        case Route::SettingsPage: pageNotFound(c); break;
    }
}

}  // namespace web
