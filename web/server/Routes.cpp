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
#include "web/server/Framing.h"
#include "web/server/HttpServer.h"

namespace web {
namespace {

bool equals(const char* path, std::string_view text) noexcept { return path == text; }

bool beginsWith(const char* path, std::string_view prefix) noexcept {
    return std::strncmp(path, prefix.data(), prefix.size()) == 0;
}

// As atoi reads: blanks, a sign, digits up to the first other byte; saturates
// instead of overflowing.
int readNumber(const char* text) noexcept {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The number after the first `mark` in the path, 0 when there is none.
int numberAfter(const char* path, char mark) noexcept {
    const char* at = std::strchr(path, mark);
    return at ? readNumber(at + 1) : 0;
}

// "/left/<element>..." and "/right/<element>...": the element the frames show,
// the top heading for 0 (or no digits); the bare prefix keeps the current one.
void takeMenuElement(HttpServer& server, const char* path, std::size_t prefix) noexcept {
    if (std::strlen(path) <= prefix) return;
    const int element = readNumber(path + prefix);
    server.menuElementId.store(element != 0 ? element : HttpServer::kMenuRootId);
}

void pageNotFound(RouteContext& c) noexcept {
    sendErrorReply(c.state.upgraded, c.out, c.socket, 404, "NOT FOUND", "Page not found");
}

const char kPageType[] = "text/html; charset=UTF-8";

// The frameset of the legacy interface: menu, a one-pixel spacer, content.
void writeFramesRootPage(int socket, int session) noexcept {
    static const char* const kOpening[] = {
        "<html>\n",
        "<head>\n",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
        "user-scalable=no\" />\n",
        "<title>Velkor Tessarel Encoder web interface</title>\n",
        "<script type=\"text/javascript\">",
        "var top_gui_index = -1;",
        "var right_gui_index = -1;",
        "</script>",
        "</head>\n",
        "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n",
    };
    for (const char* text : kOpening) sendString(socket, text);
    char line[192];
    std::snprintf(line, sizeof line,
                  "  <FRAME src=\"left/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
                  "scrolling=\"no\" noresize>\n",
                  session);
    sendString(socket, line);
    sendString(socket,
               "  <FRAME src=\"/html/Velkor/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
               "name=\"white\" scrolling=\"no\" noresize>\n");
    std::snprintf(line, sizeof line,
                  "    <FRAME src=\"empty/?%d\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
                  "name=\"right\" scrolling=\"auto\" noresize>\n",
                  session);
    sendString(socket, line);
    sendString(socket, "</FRAMESET>\n");
    sendString(socket, "<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n");
    sendString(socket, "</html>\n");
}

}  // namespace

WebRouter::WebRouter(RouteHandlers handlers, RouteOptions options)
    : handlers_(std::move(handlers)), options_(std::move(options)) {}

bool WebRouter::needsRouteLocks(const char* path) const {
    return equals(path, "/st") || beginsWith(path, "/objects.js") || beginsWith(path, "/update") ||
           beginsWith(path, "/json") || beginsWith(path, "/left/") || beginsWith(path, "/right/");
}

void WebRouter::routeRequest(RouteContext& c) {
    char* const path = c.state.path;
    const int socket = c.socket;
    // The routes that read or change shared state answer only pages of our own site.
    if (c.state.foreignOrigin && needsRouteLocks(path)) {
        sendString(socket, kForbiddenReply);
        return;
    }
    const std::string logFolder =
        c.state.model && c.state.model->settingsPaths ? c.state.model->settingsPaths->logFolder : std::string();

    if (equals(path, "/websocket")) {
        sendString(socket, "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
    } else if (equals(path, "/log")) {
        sendString(socket, "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    } else if (equals(path, "/log/")) {
        sendHttpOkHeader(socket, kPageType, false);
        writeLogFileList(socket, logFolder);
    } else if (beginsWith(path, "/log/")) {
        writeLogFilePage(c.state.upgraded, c.out, socket, logFolder, path + 5, options_.logPause);
    } else if (equals(path, "/st")) {
        if (!handlers_.openSession) return pageNotFound(c);
        sendHttpOkHeader(socket, kPageType, false);
        writeFramesRootPage(socket, handlers_.openSession(c));
    } else if (beginsWith(path, "/objects.js")) {
        const int session = path[11] == '?' ? readNumber(path + 12) : 0;
        if (!handlers_.widgetScript) return pageNotFound(c);
        handlers_.widgetScript(c, session);
    } else if (beginsWith(path, "/update")) {
        if (!handlers_.update) return pageNotFound(c);
        handlers_.update(c);
    } else if (beginsWith(path, "/json")) {
        if (!handlers_.json) return pageNotFound(c);
        handlers_.json(c);
    } else if (beginsWith(path, "/left/")) {
        takeMenuElement(c.server, path, 6);
        const int session = numberAfter(path, '?');
        if (!handlers_.menuPage) return pageNotFound(c);
        sendHttpOkHeader(socket, kPageType, false);
        handlers_.menuPage(c, session);
    } else if (beginsWith(path, "/empty/")) {
        serveSplashPage(socket);
    } else if (beginsWith(path, "/right/")) {
        takeMenuElement(c.server, path, 7);
        const int width = numberAfter(path, ',');
        const int session = numberAfter(path, '?');
        if (!handlers_.settingsPage) return pageNotFound(c);
        // A negative session gets the page's own refusal, with no header before it.
        if (session >= 0) sendHttpOkHeader(socket, "text/html; charset=ISO-8859-1", false);
        handlers_.settingsPage(c, width, session);
    } else if (beginsWith(path, "/image/") || beginsWith(path, "/files/")) {
        if (serveLegacyFile(*options_.legacy, socket, path) == StaticReply::PageNotFound) pageNotFound(c);
    } else if (beginsWith(path, "/velkorimages/")) {
        if (serveDevelopmentImage(options_.devImageDir.c_str(), socket, path) == StaticReply::PageNotFound) {
            pageNotFound(c);
        }
    } else if (beginsWith(path, "/favicon.ico")) {
        pageNotFound(c);
    } else if (path[0] == '/') {
        if (serveFileRoute(*options_.front, options_.htmlRoot.c_str(), socket, path, c.receiveBuffer) ==
            StaticReply::PageNotFound) {
            pageNotFound(c);
        }
    } else {
        pageNotFound(c);
    }
}

}  // namespace web
