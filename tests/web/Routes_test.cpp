// SPDX-License-Identifier: GPL-3.0-or-later
// The route chain on a real server at 127.0.0.1 with curl as the client:
// tables built from tests/web/files, a temporary "/html/" root, development
// folder and log folder, and recording stand-ins for the pages that other
// parts of the server write.
#include "web/server/Routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ModelCommon.h"
#include "params/SettingsPaths.h"
#include "tests/app/RefreshSupport.h"
#include "tests/support/Files.h"
#include "tests/web/support/Client.h"
#include "web/server/ErrorReply.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/HttpServer.h"
#include "web/server/StaticRoutes.h"

namespace web {
// At namespace scope a const variable has internal linkage by default, so extern is what makes
// these two names refer to tables defined in another translation unit.
extern const EmbeddedFileTable testFrontTable;
extern const EmbeddedFileTable testLegacyTable;
}  // namespace web

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path comes from the build as a macro; the expected bodies are read from this folder at run
// time.
const std::string kFiles = TEST_WEB_FILES;
const std::string kHtml = "text/html; charset=UTF-8";
// These header lines end with a single CRLF, so a user must add the blank line that closes the
// header block, as pageHeader does.
const std::string kNoCache = "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
const std::string kPageNotFound = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
// Held as a std::string so that the cross-site test can append the reason for a refusal with +.
const std::string kForbidden = web::kForbiddenReply;
// The front end's icon on the pages outside it, so that no browser asks for /favicon.ico.
const std::string kIcon = "<link rel=\"icon\" href=\"/images/logo.svg\">\n";
// The log pages' head: the viewport, the icon and the way back to the pages.
const std::string kLogHead = "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" + kIcon +
                             "<a href=\"../\">Back to the pages</a><BR/>\n<BR/>\n";
// Written into files that no route may serve. A reply that contains this text shows that a path
// got out of its folder.
const std::string kCanary = "CANARY-51c2-never-served";

// Ends with the blank line, so an expected reply is this header with the file's bytes appended
// directly.
std::string cachedHeader(const std::string& type) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: hmax-age=3600\r\n\r\n";
}
// The header of the generated pages, which must not be cached; kNoCache supplies the last header
// line's CRLF and the final CRLF here closes the block.
std::string pageHeader(const std::string& type) { return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" + kNoCache + "\r\n"; }

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before the caller goes on. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What the stand-ins for the other pages were called with.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(call));
    }
    // Moves the list out and leaves it empty, so each check sees just the calls made since the
    // previous take. A forgotten take would let old calls spill into the next expectation.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
};

// Each test gets a fresh folder tree and model from the constructor, then calls start itself, so
// it can still add files or choose handlers and tables before the server runs.
class RoutesTest : public ::testing::Test {
protected:
    RoutesTest() {
        // The app keeps raw pointers into model_, which still owns the model and the tree.
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        base_ = temp_.path();
        html_ = base_ + "/html";
        images_ = base_ + "/images";
        // The log folder is taken from the model's settings paths, not chosen here, so it has to
        // be created like the other folders.
        logs_ = model_.model->settingsPaths->logFolder;
        fs::create_directories(html_ + "/Velkor");
        fs::create_directories(images_);
        fs::create_directories(logs_);
        // Both canaries lie one level above the served folders: "/html/../x.json" and
        // "/velkorimages/../x.png" would reach them if ".." were followed.
        writeFile(base_ + "/x.json", kCanary);
        writeFile(base_ + "/x.png", kCanary);
        // The same bait for the log route, in the parent of the log folder, where
        // "/log/../tessarel.ini" points.
        writeFile(fs::path(logs_).parent_path().string() + "/tessarel.ini", kCanary);
        writeFile(html_ + "/index.html", "<html>disk</html>");
        writeFile(html_ + "/readme", "no type");
        writeFile(html_ + "/data.json", "{}");
        // The hex escape ends at P, which is no hex digit, so the file holds four bytes: 0x89 and
        // "PNG".
        writeFile(images_ + "/a.png", "\x89PNG");
        // The link's own name lies inside the html root and only its target lies outside, so a
        // check of the path's text alone would not notice it.
        fs::create_symlink(base_ + "/x.json", html_ + "/out.json");
        // A folder inside the log folder, holding a file with a log's name. It must neither appear
        // in the list nor open as a log, and the file in it must not be reachable.
        fs::create_directories(logs_ + "/sub");
        writeFile(logs_ + "/sub/tessarel.log", kCanary);
        writeFile(logs_ + "/tessarel_2026-12-17_10-00-00.log", "12:00:00.000 [info] started\n");
    }
    ~RoutesTest() override {
        // Stopping here comes before any member is destroyed, so no worker still uses calls_ or
        // the model while they go away. The pointer is null if a test never called start.
        if (server_) server_->stop();
    }

    // With the default empty handlers, the pages of other parts answer "Page not found".
    // ASSERT_TRUE leaves only this function when it fails: port_ then stays 0 and the test body
    // runs on.
    void start(web::RouteHandlers handlers = {}, const web::EmbeddedFileTable* front = &web::testFrontTable) {
        web::RouteOptions options;
        options.front = front;
        options.legacy = &web::testLegacyTable;
        options.htmlRoot = html_;
        options.devImageDir = images_;
        // Returns at once, so the tests spend no time in this callback.
        options.logPause = [] {};
        web::ServerOptions limits;
        // Both limits are longer than the 2 seconds for which the slow page of the lock test
        // sleeps. A file route that took a lock would therefore wait until the page is done, and
        // the test would see holding as false.
        limits.serverLockTimeout = 5s;
        limits.settingsLockTimeout = 5s;
        limits.anyFreePort = true;
        // The fixture keeps its own share of the router, so a test can read webState() while the
        // server uses it.
        router_ = std::make_shared<web::WebRouter>(std::move(handlers), std::move(options));
        server_ = std::make_unique<web::HttpServer>(router_, limits);
        ASSERT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        // The server was asked for port 0, so the real number is known only after it has started;
        // curl and raw build on it.
        port_ = server_->boundPort();
    }

    // Stand-ins that record their arguments and answer "stub".
    web::RouteHandlers recordingHandlers() {
        // The returned lambdas capture the fixture, so they may not outlive it. The local answer
        // is captured by copy, because it is gone when this function returns.
        web::RouteHandlers h;
        auto answer = [](web::RouteContext& c) { c.reply.write("stub"); };
        // Records the path as the handler gets it, after the router has taken off an instance
        // prefix: "/instance1/json-1/x" is recorded as "json /json-1/x".
        h.update = [this, answer](web::RouteContext& c) { calls_.add(std::string("update ") + c.state.path); answer(c); };
        h.json = [this, answer](web::RouteContext& c) { calls_.add(std::string("json ") + c.state.path); answer(c); };
        h.widgetScript = [this, answer](web::RouteContext& c, int session) {
            calls_.add("script " + std::to_string(session));
            answer(c);
        };
        h.menuPage = [this, answer](web::RouteContext& c, int session) {
            // The element is not an argument but is read from the shared web state, so the record
            // shows what the router had stored there before it called the page.
            calls_.add("menu " + std::to_string(session) + " element " + std::to_string(c.webState->menuElementId.load()));
            answer(c);
        };
        h.settingsPage = [this, answer](web::RouteContext& c, int width, int session) {
            calls_.add("settings " + std::to_string(width) + " " + std::to_string(session) + " element " +
                       std::to_string(c.webState->menuElementId.load()));
            answer(c);
        };
        // Hands out an id and writes no reply; the frames page around that id is the router's own
        // work.
        h.openSession = [this](web::RouteContext&) {
            const int id = nextSession_++;
            calls_.add("open " + std::to_string(id));
            return id;
        };
        return h;
    }

    // curl's whole output: the header block and the body. `options` are
    // fixed texts of the tests.
    std::string curl(const std::string& path, const std::string& options = "") {
        // The option "-D -" puts the header block in front of the body on stdout, and --path-as-is
        // keeps curl from resolving ".." before sending. The URL stands in single quotes to keep ?
        // and & from the shell, so a path may not contain a single quote. A server that hangs
        // costs 5 seconds, not the whole run.
        const std::string command = "curl -s -D - --http1.0 --path-as-is --max-time 5 " + options +
                                    " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
        return webtest::commandOutput(command);
    }

    // The bytes the server sends for a request line, as they come.
    std::string raw(const std::string& request) {
        // Sends exactly the given text, adding no Host or other header, and reads until the server
        // closes the connection.
        webtest::Client c(port_);
        c.send(request);
        return c.readAll();
    }

    // Declared first and so destroyed last: the server and router below it are gone before the
    // model they point into.
    refreshtest::RefreshModel model_;
    testsupport::TempFolder temp_{"tessarel-routes"};
    std::string base_, html_, images_, logs_;
    Calls calls_;
    // The first call returns 4242 and the next 4243; the frames test relies on both numbers.
    int nextSession_ = 4242;
    int port_ = 0;
    std::shared_ptr<web::WebRouter> router_;
    std::unique_ptr<web::HttpServer> server_;
};

// Runs without handlers, so routes that depend on one show their fallback. Each expectation is the
// whole reply, byte for byte, so a changed header line or order fails here.
TEST_F(RoutesTest, RouteAndReplyTable) {
    start();
    const std::string index = testsupport::readFile(kFiles + "/front/index.html");
    const std::string indexReply = cachedHeader(kHtml) + index;
    const std::string binaryMissing = web::kEmbeddedNotFoundReply;
    const std::string gif = testsupport::readFile(kFiles + "/legacy/web__s.gif");
    // Several pairs mark where a match ends. Only the exact "/log" redirects, while "/log?x" and
    // "/logs" get the front page, as do "/ST" and "/st?x". "/css/" ends in a slash, so it asks for
    // "/css/index.html", which the table lacks. A missing file under "/velkorimages/" gives its
    // header and no body, where "/image/" gives a 404.
    const std::pair<std::string, std::string> cases[] = {
        {"/websocket", "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n"},
        {"/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/", indexReply},
        {"/stream", indexReply},
        {"/css/", binaryMissing},
        {"/a.js", binaryMissing},
        {"/index.html?v=2", kForbidden},
        {"/INDEX.HTML", kForbidden},
        {"/.js", kForbidden},
        {"/html/readme", kForbidden},
        {"/html/data.json", cachedHeader("application/json") + "{}"},
        {"/html/", cachedHeader(kHtml) + "<html>disk</html>"},
        {"/image/", kPageNotFound},
        {"/favicon.ico", kPageNotFound},
        {"/favicon.ico?v=2", kPageNotFound},
        {"/velkorimages/", kPageNotFound},
        {"/velkorimages/a.png", cachedHeader("image/png") + "\x89PNG"},
        {"/velkorimages/missing.png", cachedHeader("image/png")},
        {"/image/x", kPageNotFound},
        {"/image/missing.png", kPageNotFound},
        {"/files/missing.js", kPageNotFound},
        {"/files/web__s.gif", cachedHeader("image/gif") + gif},
        {"/log?x", indexReply},
        {"/logs", indexReply},
        {"/velkorimages", indexReply},
        {"/st/", binaryMissing},
        {"/ST", indexReply},
        {"/st?x", indexReply},
        // Pages of parts not built yet.
        {"/st", kPageNotFound},
        {"/update-1/", kPageNotFound},
        {"/json-1/", kPageNotFound},
        {"/objects.js", kPageNotFound},
        {"/left/", kPageNotFound},
        {"/right/", kPageNotFound},
        {"/instance1/websocket", "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n"},
        {"/instance2/websocket", ""},  // no second instance: no reply
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(curl(path), expected) << path;

    for (const char* name : {"/x.woff2", "/x.less", "/x.css", "/x.ttf"}) {
        const std::string reply = curl(name);
        // Skips the leading slash to get the bare name. The expected type comes from the server's
        // own function, so this loop checks the header's form and the body, not the choice of
        // type.
        const std::string type = web::contentTypeForName(name + 1);
        EXPECT_EQ(reply, cachedHeader(type) + testsupport::readFile(kFiles + "/front" + name)) << name;
    }
    EXPECT_EQ(curl("/files/favicon.ico"),
              cachedHeader("image/x-icon") + testsupport::readFile(kFiles + "/legacy/favicon.ico"));
    // A target without a leading slash cannot follow the port number in curl's URL, so these two
    // request lines are sent by hand.
    EXPECT_EQ(raw("GET * HTTP/1.0\r\n\r\n"), kPageNotFound);
    EXPECT_EQ(raw("GET index.html HTTP/1.0\r\n\r\n"), kPageNotFound);

    const std::string splash = curl("/empty/?3");
    // A search backwards that may start only at position 0 is a test for a prefix: it returns 0 on
    // a match and npos otherwise.
    EXPECT_EQ(splash.rfind(pageHeader(kHtml), 0), 0u) << splash;
    EXPECT_NE(splash.find("<html><body bgcolor=#000000>"), std::string::npos);
}

// HEAD gets the status line and header lines that GET gets, and no body, on
// every route; curl -I is what uptime monitors send.
TEST_F(RoutesTest, HeadIsGetWithoutItsBody) {
    // The recording handlers are needed for the paths to the left, right and frames pages, which
    // then answer with their real headers.
    start(recordingHandlers());
    const std::string paths[] = {
        "/", "/stream", "/html/data.json", "/html/", "/files/web__s.gif", "/files/favicon.ico", "/velkorimages/a.png",
        "/log", "/log/", "/log/tessarel_2026-12-17_10-00-00.log", "/log/x", "/empty/?3", "/missing.png", "/x.css",
        "/websocket", "/image/x", "/html/readme", "/st", "/left/1?2", "/right/5,10?2",
    };
    for (const std::string& path : paths) {
        const std::string get = curl(path);
        const std::size_t end = get.find("\r\n\r\n");
        // Without this guard a reply with no blank line would give npos, and npos + 4 wraps round
        // to 3, so the comparison would run on three meaningless bytes.
        ASSERT_NE(end, std::string::npos) << path << ": " << get;
        const std::string head = webtest::commandOutput("curl -s -I --http1.0 --path-as-is --max-time 5 'http://127.0.0.1:" +
                                                        std::to_string(port_) + path + "'");
        // The cut at end + 4 keeps the four bytes of the blank line, since curl -I prints it too.
        EXPECT_EQ(head, get.substr(0, end + 4)) << path;
    }
    // curl does not read a body after HEAD, so only the raw bytes prove that the server sent none.
    EXPECT_EQ(raw("HEAD / HTTP/1.0\r\n\r\n"), cachedHeader(kHtml));
    EXPECT_EQ(raw("HEAD /files/favicon.ico HTTP/1.0\r\n\r\n"), cachedHeader("image/x-icon"));
    EXPECT_EQ(raw("HEAD /image/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\n");
}

// The program's script is served as its parts, and the parts of the ids and the
// shared values the build writes, put end to end in the order of their file names.
TEST_F(RoutesTest, ProgramScriptIsItsPartsInNameOrder) {
    // Uses the program's real front table in place of the test table, since the script is checked
    // against the program's own files.
    start({}, &web::frontFileTable);
    std::vector<fs::path> parts{FRONT_SCRIPT_IDS, FRONT_SCRIPT_VALUES};
    for (const auto& entry : fs::directory_iterator(PROGRAM_WEB_FILES "/front-script")) parts.push_back(entry.path());
    // A directory iterator gives no fixed order, and the two parts from the build lie in other
    // folders. Comparing file names only, not whole paths, merges them into the right places.
    std::sort(parts.begin(), parts.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // Two parts are always in the list, so three or more proves that the folder gave at least one.
    ASSERT_GE(parts.size(), 3u);
    std::string joined;
    for (const fs::path& part : parts) joined += testsupport::readFile(part.string());
    EXPECT_EQ(curl("/js/dynamic-min.js"), cachedHeader("application/javascript; charset=UTF-8") + joined);
}

TEST_F(RoutesTest, DefaultDocumentOnlyBelowTheLimit) {
    start();
    // The path starts 4 bytes into the receive buffer ("GET "); its end is the name's.
    auto pathEndingAt = [](std::size_t end) { return "/" + std::string(end - 4 - 2, 'd') + "/"; };
    // Below the limit "index.html" is appended: no such file.
    EXPECT_EQ(curl(pathEndingAt(8159)), web::kEmbeddedNotFoundReply);
    // At it the name stays; it has no dot, so it is a page of the front end.
    EXPECT_EQ(curl(pathEndingAt(8160)), cachedHeader(kHtml) + testsupport::readFile(kFiles + "/front/index.html"));
}

TEST_F(RoutesTest, TraversalIsRefusedAndTheCanaryNeverServed) {
    start();
    const std::string htmlMissing = web::kHtmlNotFoundReply;
    // The folder "/log/sub" is a single name, so it gets the log page with its "File not found"
    // line; a name with a further slash or ".." gets the plain 404. The html cases expect the html
    // route's own reply for a missing file, the same for a path outside the root as for the link.
    const std::pair<std::string, std::string> cases[] = {
        {"/html/../x.json", htmlMissing},
        {"/html//etc/x.json", htmlMissing},
        {"/html/a/../../x.json", htmlMissing},
        {"/html/..%2fx.json", htmlMissing},
        {"/html/out.json", htmlMissing},
        {"/velkorimages/../x.png", kPageNotFound},
        {"/log/../tessarel.ini", kPageNotFound},
        {"/log/..", kPageNotFound},
        {"/log/sub/tessarel.log", kPageNotFound},
        {"/log/sub", pageHeader(kHtml) + kLogHead + "Log file <b>sub</b><BR/>\n<BR/><tt>\n<font color=#FF0000><b>File not "
                                          "found</b></font> - sub<BR/>\n"},
    };
    for (const auto& [path, expected] : cases) {
        const std::string reply = curl(path);
        EXPECT_EQ(reply, expected) << path;
        // Exact equality already rules the canary out, but this line says plainly in a failure
        // that a protected file was served.
        EXPECT_EQ(reply.find(kCanary), std::string::npos) << path;
    }
}

TEST_F(RoutesTest, LogListAndLogPage) {
    start();
    const std::string list = curl("/log/");
    EXPECT_EQ(list.rfind(pageHeader(kHtml), 0), 0u) << list;
    EXPECT_NE(list.find("tessarel_2026-12-17_10-00-00.log"), std::string::npos) << list;
    EXPECT_EQ(list.find("sub"), std::string::npos) << list;  // a folder is no log file
    const std::string page = curl("/log/tessarel_2026-12-17_10-00-00.log");
    // Only the start is compared, because the rest of the page depends on the log's text, which
    // the next two checks look for.
    EXPECT_EQ(page.rfind(pageHeader(kHtml) + kLogHead + "Log file <b>tessarel_2026-12-17_10-00-00.log</b>", 0), 0u) << page;
    EXPECT_NE(page.find("12:00:00.000 [info] started"), std::string::npos) << page;
    EXPECT_NE(page.find("End of file."), std::string::npos) << page;
    // A missing file's line names what was asked for, never the server's folder.
    const std::string missing = curl("/log/x");
    EXPECT_NE(missing.find("<font color=#FF0000><b>File not found</b></font> - x<BR/>\n"), std::string::npos)
        << missing;
    // The page may repeat the name from the request but not the folder on the server's disk.
    EXPECT_EQ(missing.find(logs_), std::string::npos) << missing;
}

TEST_F(RoutesTest, LeavesPassTheirNumbers) {
    start(recordingHandlers());
    // The order matters, because the menu element lives on from one request to the next.
    // "/left/-5" stores -5 and the bare "/left/" then shows -5 again, while "/left/0" goes back to
    // 10178. "/right/10200,800?77" stores 10200, and the last "/right/" still finds it after two
    // refused requests with 12000. An empty list means that no handler was called.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/objects.json", {"script 0"}},
        {"/objects.js?5", {"script 5"}},
        {"/objects.js?-1", {"script -1"}},
        {"/objects.js?42&x=1", {}},  // a number is the whole text or none
        {"/objects.js?+5", {}},
        {"/objects.jsx", {"script 0"}},
        {"/objects.js?99999999999", {}},
        {"/left/", {"menu 0 element 10178"}},
        {"/left/-5", {"menu 0 element -5"}},
        {"/left/", {"menu 0 element -5"}},  // the bare prefix keeps the element
        {"/left/0", {"menu 0 element 10178"}},
        {"/left/10300?12", {"menu 12 element 10300"}},
        {"/left/abc", {}},
        {"/left/10300x?12", {}},
        {"/left/10300?12x", {}},
        {"/left/10300,5?12", {}},
        {"/right/10200,800?77", {"settings 800 77 element 10200"}},
        {"/right/12000?5,300", {}},
        {"/right/12000,800.5?5", {}},
        {"/right/", {"settings 0 0 element 10200"}},  // what was refused changed nothing
        {"/update-1/524,0,0,0,1/", {"update /update-1/524,0,0,0,1/"}},
        {"/instance1/json-1/x", {"json /json-1/x"}},
        {"/st", {"open 4242"}},
    };
    // The reply is dropped, since only the recorded call counts; take clears it for the next row.
    for (const auto& [path, expected] : cases) {
        curl(path);
        EXPECT_EQ(calls_.take(), expected) << path;
    }
    // The pages follow their headers; a negative session gets the page's own refusal alone.
    EXPECT_EQ(curl("/left/1?2"), pageHeader(kHtml) + "stub");
    EXPECT_EQ(curl("/right/5,10?2"), pageHeader("text/html; charset=ISO-8859-1") + "stub");
    // No header comes before the stub for session -1, and curl accepts a reply without a status
    // line only with --http0.9. The handler is still called, which makes the three calls counted
    // next.
    EXPECT_EQ(curl("/right/5?-1", "--http0.9"), "stub");
    EXPECT_EQ(calls_.take().size(), 3u);
}

TEST_F(RoutesTest, FramesRootPageOpensASessionEachTime) {
    start(recordingHandlers());
    // Builds the whole expected page; the session id goes into both the left and the right frame's
    // address, so the two frames share one session.
    auto page = [](int id) {
        const std::string n = std::to_string(id);
        return pageHeader(kHtml) +
               "<html>\n<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
               "maximum-scale=1.0, user-scalable=no\" />\n<title>Velkor Tessarel Encoder web interface</title>\n" +
               kIcon + "<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;</script></head>\n"
               "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n"
               "  <FRAME src=\"left/?" + n + "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
               "name=\"left\" scrolling=\"no\" noresize>\n"
               "  <FRAME src=\"/html/Velkor/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
               "name=\"white\" scrolling=\"no\" noresize>\n"
               "    <FRAME src=\"empty/?" + n + "\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
               "name=\"right\" scrolling=\"auto\" noresize>\n"
               "</FRAMESET>\n<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n"
               "</html>\n";
    };
    EXPECT_EQ(curl("/st"), page(4242));
    EXPECT_EQ(curl("/st"), page(4243));
    EXPECT_EQ(calls_.take(), (std::vector<std::string>{"open 4242", "open 4243"}));
    // Near misses of "/st" must not open a session, which the empty call list confirms.
    for (const char* other : {"/st?x", "/st/", "/ST"}) curl(other);
    EXPECT_TRUE(calls_.take().empty());
}

TEST_F(RoutesTest, CrossSiteRequestsNeverReachTheSharedPages) {
    start(recordingHandlers());
    // One path for each of the six handlers, so a full pass records exactly six calls.
    const std::string locked[] = {"/st", "/objects.js?1", "/update-1/524,0,0,0,1/", "/json-1/", "/left/7", "/right/7"};
    // Refused with what did not match.
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::pair<std::string, std::string> refusals[] = {
        {"-H 'Origin: http://evil.example'", " Origin http://evil.example is not this server (Host " + host + ")."},
        {"-H 'Sec-Fetch-Site: cross-site'", " Sec-Fetch-Site is cross-site."},
    };
    for (const auto& [header, reason] : refusals) {
        for (const std::string& path : locked) {
            EXPECT_EQ(curl(path, header), kForbidden + reason) << path << " " << header;
        }
    }
    EXPECT_TRUE(calls_.take().empty());
    // "/left/7" and "/right/7" were among the refused paths, so an element still at its start
    // value shows that the refusal comes before the path's number is stored.
    EXPECT_EQ(router_->webState().menuElementId.load(), web::WebInterfaceState::kMenuRootId);
    // The same site, or no Origin at all, is routed.
    const std::string sameSite = "-H 'Origin: http://127.0.0.1:" + std::to_string(port_) + "'";
    for (const std::string& path : locked) curl(path, sameSite);
    EXPECT_EQ(calls_.take().size(), 6u);
    curl("/objects.js?1");
    EXPECT_EQ(calls_.take().size(), 1u);
    // Files are no one's state: served whatever the origin.
    EXPECT_EQ(curl("/html/data.json", "-H 'Origin: http://evil.example'"), cachedHeader("application/json") + "{}");
}

TEST_F(RoutesTest, HeadsOverTheLimitAndForeignHostsAreRefusedBeforeAnyRoute) {
    start(recordingHandlers());
    char name[256] = {};
    // One byte less than the buffer is offered, so the zero set at the start still ends a name
    // that fills it.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string machine = name;  // with a domain behind it, anyone's name
    // The same filling is used in the path, which gives 414, and in a header line, which gives
    // 431.
    const std::string pad(33000, 'a');
    const std::string crossSite = "-H 'Sec-Fetch-Site: cross-site' -H 'Origin: http://evil.example'";
    const std::string allowAll = "/json-1/%7B%224121%22%3A%7B%22new_value%22%3A%220.0.0.0%2F0%22%7D%7D";
    const std::string readKey = "/json-1/%7B%225350%22%3A%7B%7D%7D";
    // Origin agrees with Host and the fetch header says same-origin, so the cross-site check has
    // nothing to refuse. Only the check of the host name itself can stop this request.
    const std::string rebinding =
        "-H 'Host: evil.example:8099' -H 'Origin: http://evil.example:8099' -H 'Sec-Fetch-Site: same-origin'";
    const std::string tooLong = "HTTP/1.0 414 URI TOO LONG\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                                "The address is longer than this server reads.";
    const std::string tooLarge =
        "HTTP/1.0 431 REQUEST HEADER FIELDS TOO LARGE\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
        "The request head is longer than this server reads.";
    const std::string misdirected =
        "HTTP/1.0 421 MISDIRECTED REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nThis name is not this "
        "machine's: open the web interface at the machine's address, localhost or its host name.";
    struct Case {
        std::string path;
        std::string options;
        std::string reply;
    };
    const Case refused[] = {
        {allowAll + pad, crossSite, tooLong},
        {"/objects.js?-1" + pad, crossSite, tooLong},
        {allowAll, "-H 'X-Pad: " + pad + "' " + crossSite, tooLarge},
        {readKey, rebinding, misdirected},
        {"/objects.js?-1", rebinding, misdirected},
        {"/html/data.json", "-H 'Host: evil.example'", misdirected},
        {"/", "-H 'Host: localhost.evil.example'", misdirected},
        {"/log/", "-H 'Host: 127.0.0.1.evil.example:8099'", misdirected},
        {"/st", "-H 'Host: 127.0.0.1:99999'", misdirected},
        {"/", "-H 'Host: " + machine + ".evil.example'", misdirected},
        {"/json-1/%7B%7D", "-H 'Host: " + machine + ".lan:8099'", misdirected},
    };
    // The message gives the path's length rather than its text, which can be over 33000 bytes.
    for (const Case& c : refused) EXPECT_EQ(curl(c.path, c.options), c.reply) << c.options << " " << c.path.size();
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The refusal arrives as plain HTTP, so the host is checked before the connection is switched
    // to frames.
    EXPECT_EQ(raw(upgrade), misdirected);
    EXPECT_EQ(raw("GET FAKEWEBSOCKET HTTP/1.0\r\nHost: evil.example\r\n\r\n"), misdirected);
    EXPECT_TRUE(calls_.take().empty());

    // Scripts without Host (HTTP/1.0), and every name of this machine, reach the routes.
    const std::string port = std::to_string(port_);
    // An empty entry leaves curl's own Host in place, while "Host:" with nothing behind it makes
    // curl leave the header out.
    const std::string accepted[] = {
        "", "-H 'Host:'", "-H 'Host: localhost:" + port + "'", "-H 'Host: LOCALHOST'", "-H 'Host: [::1]:" + port + "'",
        "-H 'Host: 192.0.2.7'", "-H 'Host: " + machine + "'", "-H 'Host: " + machine + ":" + port + "'",
    };
    for (const std::string& options : accepted) EXPECT_EQ(curl(readKey, "--http0.9 " + options), "stub") << options;
    EXPECT_EQ(raw("GET " + readKey + " HTTP/1.0\r\n\r\n"), "stub");
    // Eight entries and the raw request make nine calls.
    EXPECT_EQ(calls_.take().size(), std::size(accepted) + 1);
}

TEST_F(RoutesTest, NamedPipesAreRefusedAsMissingFilesWithoutHoldingAWorker) {
    const std::string pipes[] = {logs_ + "/tessarel_x.log", html_ + "/pipe.json", images_ + "/pipe.png"};
    // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
    // so here, so a route that opened one in the plain way would keep its worker for good.
    for (const std::string& pipe : pipes) ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
    start();
    const std::string missingLog = pageHeader(kHtml) + kLogHead + "Log file <b>tessarel_x.log</b><BR/>\n<BR/><tt>\n<font "
                                   "color=#FF0000><b>File not found</b></font> - tessarel_x.log<BR/>\n";
    // More requests at once than the server has workers.
    std::vector<std::string> replies(12);
    {
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // The index is captured by value, because the loop changes it while the threads run.
            // Each thread writes its own element of a vector that keeps its size, so they need no
            // lock.
            clients.emplace_back([&, i] {
                const char* const paths[] = {"/log/tessarel_x.log", "/html/pipe.json", "/velkorimages/pipe.png"};
                replies[i] = curl(paths[i % 3]);
            });
        }
        // The replies may be read only after every thread has been joined.
        for (std::thread& t : clients) t.join();
    }
    // The paths repeat in threes, so each step of three covers one request for each kind of pipe,
    // four times over.
    for (std::size_t i = 0; i < replies.size(); i += 3) {
        EXPECT_EQ(replies[i], missingLog);
        EXPECT_EQ(replies[i + 1], std::string(web::kHtmlNotFoundReply));
        EXPECT_EQ(replies[i + 2], cachedHeader("image/png"));
    }
    // An ordinary file still gets its answer, so the pipes have not used up the workers.
    EXPECT_EQ(curl("/html/data.json"), cachedHeader("application/json") + "{}");
    // A reader still waiting in its opening is let go, so the server can stop.
    for (const std::string& pipe : pipes) ::close(::open(pipe.c_str(), O_RDWR | O_NONBLOCK));
}

TEST_F(RoutesTest, FilesAndLogsAreServedWhileAPageHoldsTheLocks) {
    // Set on the server's thread and read on the test's, hence atomic.
    std::atomic<bool> holding{false};
    web::RouteHandlers h;
    h.update = [&holding](web::RouteContext& c) {
        holding = true;
        std::this_thread::sleep_for(2s);
        holding = false;
        c.reply.write("done");
    };
    start(std::move(h));
    // This request takes 2 seconds, so it runs beside the test; the loop below waits until the
    // handler has really begun.
    std::thread slow([this] { curl("/update-1/"); });
    while (!holding) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(curl("/html/data.json"), cachedHeader("application/json") + "{}");
    // The flag still being set proves that the reply came while the page was running and not after
    // it.
    EXPECT_TRUE(holding);
    EXPECT_NE(curl("/log/").find("tessarel_2026"), std::string::npos);
    EXPECT_TRUE(holding);
    EXPECT_NE(curl("/log/tessarel_2026-12-17_10-00-00.log").find("started"), std::string::npos);
    EXPECT_TRUE(holding);
    // The handler writes to the local flag, so the test must wait here for the page to end before
    // that variable goes away.
    slow.join();
}

TEST_F(RoutesTest, AnUpgradedConnectionGetsFramesOnly) {
    start();
    // The two bytes in front and the 14 of the text make the 16 given as the length.
    const std::string notFound("\x01\x94Page not found", 16);
    // Routes that answer in plain HTTP close the connection with 1008 instead of writing into the frame stream.
    const std::pair<std::string, std::string> cases[] = {
        {"hello", notFound},
        {"/favicon.ico", notFound},
        {"/update-1/", notFound},
        {"/log", ""},
        {"/log/", ""},
        {"/log/tessarel_2026-12-17_10-00-00.log", ""},
        {"/objects.js", ""},
        {"/websocket", ""},
        {"/", ""},
        {"/stream", ""},
        {"/html/data.json", ""},
        {"/image/web__s.gif", ""},
        {"/image/missing.png", ""},
        {"/velkorimages/a.png", ""},
        {"/empty/?3", ""},
        {"/st", ""},
        {"/left/", ""},
        {"/right/", ""},
    };
    for (const auto& [path, framed] : cases) {
        // A connection for each row, since most rows end with the server closing it.
        webtest::Client c(port_);
        ASSERT_NE(c.upgrade().find("101"), std::string::npos);
        c.sendFrame(1, path);
        if (framed.empty()) {
            // 0x88 is a final close frame and 0x02 its length; the two bytes 0x03F0 are the code
            // 1008.
            EXPECT_EQ(c.readAll(), std::string("\x88\x02\x03\xF0", 4)) << path;
            EXPECT_TRUE(c.eof) << path;
        } else {
            // 0x82 is a final binary frame. The second message shows that a page not found leaves
            // the connection open, unlike the close above.
            EXPECT_EQ(c.readFrame(), (std::pair<int, std::string>{0x82, framed})) << path;
            c.sendFrame(1, "again");
            EXPECT_EQ(c.readFrame(), (std::pair<int, std::string>{0x82, notFound})) << path;
        }
    }

    // In the frame test mode the refusal is the plain reply.
    webtest::Client t(port_);
    t.send("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n");
    // Two bytes of frame head, four K, five letters and three zeros make 14. The length is passed
    // because a plain C string would end at the first zero.
    t.send(std::string("\x81\x05KKKKhello\0\0\0", 14));  // this mode's first message is 14 bytes
    EXPECT_EQ(t.read(kPageNotFound.size()), kPageNotFound);
}

TEST_F(RoutesTest, DescriptorsStayFlat) {
    start();
    // Found, missing and refused paths of the file routes are mixed, because each way out of a
    // route must close what it opened.
    const std::string paths[] = {"/html/data.json",    "/html/missing.json", "/html/../x.json",
                                 "/velkorimages/a.png", "/velkorimages/missing.png", "/log/",
                                 "/log/tessarel_2026-12-17_10-00-00.log", "/log/missing.log", "/log/..",
                                 "/x.css"};
    auto round = [&] {
        for (const std::string& path : paths) raw("GET " + path + " HTTP/1.0\r\n\r\n");
    };
    // One round goes before the count, so that descriptors opened once on first use belong to the
    // baseline.
    round();
    const int before = webtest::openDescriptors();
    // A single descriptor lost in each round would add 100 to the count, far beyond chance.
    for (int i = 0; i < 100; ++i) round();
    // The client sees the end of a reply before the worker has closed its socket.
    for (int i = 0; i < 200 && webtest::openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    // Fewer is fine: a socket of the first round may still have been closing when counted.
    EXPECT_LE(webtest::openDescriptors(), before);
}

}  // namespace
