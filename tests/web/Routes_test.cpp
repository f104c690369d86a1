// SPDX-License-Identifier: GPL-3.0-or-later
// The route chain on a real server at 127.0.0.1 with curl as the client:
// tables built from tests/web/files, a temporary "/html/" root, development
// folder and log folder, and recording stand-ins for the pages that other
// parts of the server write.
#include "web/server/Routes.h"

#include <gtest/gtest.h>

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
#include "web/server/Framing.h"
#include "web/server/HttpServer.h"
#include "web/server/StaticRoutes.h"

namespace web {
extern const EmbeddedFileTable testFrontTable;
extern const EmbeddedFileTable testLegacyTable;
}  // namespace web

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFiles = TEST_WEB_FILES;
const std::string kHtml = "text/html; charset=UTF-8";
const std::string kNoCache = "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
const std::string kPageNotFound = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
const std::string kForbidden = web::kForbiddenReply;
const std::string kCanary = "CANARY-51c2-never-served";

std::string cachedHeader(const std::string& type) {
    return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: hmax-age=3600\r\n\r\n";
}
std::string pageHeader(const std::string& type) { return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n" + kNoCache + "\r\n"; }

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
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
};

class RoutesTest : public ::testing::Test {
protected:
    RoutesTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        base_ = temp_.path();
        html_ = base_ + "/html";
        images_ = base_ + "/images";
        logs_ = model_.model->settingsPaths->logFolder;
        fs::create_directories(html_ + "/Velkor");
        fs::create_directories(images_);
        fs::create_directories(logs_);
        writeFile(base_ + "/x.json", kCanary);
        writeFile(base_ + "/x.png", kCanary);
        writeFile(fs::path(logs_).parent_path().string() + "/tessarel.ini", kCanary);
        writeFile(html_ + "/index.html", "<html>disk</html>");
        writeFile(html_ + "/readme", "no type");
        writeFile(html_ + "/data.json", "{}");
        writeFile(images_ + "/a.png", "\x89PNG");
        fs::create_symlink(base_ + "/x.json", html_ + "/out.json");
        fs::create_directories(logs_ + "/sub");
        writeFile(logs_ + "/sub/tessarel.log", kCanary);
        writeFile(logs_ + "/tessarel_2026-12-17_10-00-00.log", "12:00:00.000 [info] started\n");
    }
    ~RoutesTest() override {
        if (server_) server_->stop();
    }

    void start(web::RouteHandlers handlers = {}) {
        web::RouteOptions options;
        options.front = &web::testFrontTable;
        options.legacy = &web::testLegacyTable;
        options.htmlRoot = html_;
        options.devImageDir = images_;
        options.logPause = [] {};
        web::ServerOptions limits;
        limits.serverLockTimeout = 5s;
        limits.settingsLockTimeout = 5s;
        limits.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(
            std::make_shared<web::WebRouter>(std::move(handlers), std::move(options)), limits);
        ASSERT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
    }

    // Stand-ins that record their arguments and answer "stub".
    web::RouteHandlers recordingHandlers() {
        web::RouteHandlers h;
        auto answer = [](web::RouteContext& c) { web::sendString(c.socket, "stub"); };
        h.update = [this, answer](web::RouteContext& c) { calls_.add(std::string("update ") + c.state.path); answer(c); };
        h.json = [this, answer](web::RouteContext& c) { calls_.add(std::string("json ") + c.state.path); answer(c); };
        h.widgetScript = [this, answer](web::RouteContext& c, int session) {
            calls_.add("script " + std::to_string(session));
            answer(c);
        };
        h.menuPage = [this, answer](web::RouteContext& c, int session) {
            calls_.add("menu " + std::to_string(session) + " element " + std::to_string(c.server.menuElementId.load()));
            answer(c);
        };
        h.settingsPage = [this, answer](web::RouteContext& c, int width, int session) {
            calls_.add("settings " + std::to_string(width) + " " + std::to_string(session) + " element " +
                       std::to_string(c.server.menuElementId.load()));
            answer(c);
        };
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
        const std::string command = "curl -s -D - --http1.0 --path-as-is --max-time 5 " + options +
                                    " 'http://127.0.0.1:" + std::to_string(port_) + path + "'";
        return webtest::commandOutput(command);
    }

    // The bytes the server sends for a request line, as they come.
    std::string raw(const std::string& request) {
        webtest::Client c(port_);
        c.send(request);
        return c.readAll();
    }

    refreshtest::RefreshModel model_;
    testsupport::TempFolder temp_{"tessarel-routes"};
    std::string base_, html_, images_, logs_;
    Calls calls_;
    int nextSession_ = 4242;
    int port_ = 0;
    std::unique_ptr<web::HttpServer> server_;
};

TEST_F(RoutesTest, RouteAndReplyTable) {
    start();
    const std::string index = testsupport::readFile(kFiles + "/front/index.html");
    const std::string indexReply = cachedHeader(kHtml) + index;
    const std::string binaryMissing = web::kEmbeddedNotFoundReply;
    const std::string gif = testsupport::readFile(kFiles + "/legacy/web__s.gif");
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
        {"/image/x", ""},
        {"/image/missing.png", cachedHeader("image/png")},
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
        const std::string type = web::contentTypeForName(name + 1);
        EXPECT_EQ(reply, cachedHeader(type) + testsupport::readFile(kFiles + "/front" + name)) << name;
    }
    // Raw bytes with no status line: curl needs leave to read them.
    EXPECT_EQ(curl("/files/favicon.ico", "--http0.9"), testsupport::readFile(kFiles + "/legacy/favicon.ico"));
    EXPECT_EQ(raw("GET * HTTP/1.0\r\n\r\n"), kPageNotFound);
    EXPECT_EQ(raw("GET index.html HTTP/1.0\r\n\r\n"), kPageNotFound);

    const std::string splash = curl("/empty/?3");
    EXPECT_EQ(splash.rfind(pageHeader(kHtml), 0), 0u) << splash;
    EXPECT_NE(splash.find("<html><body bgcolor=#000000>"), std::string::npos);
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
        {"/log/sub", pageHeader(kHtml) + "Log file <b>sub</b><BR/>\n<BR/><tt>\n<font color=#FF0000><b>File not "
                                          "found</b></font> - " + logs_ + "/sub<BR/>\n"},
    };
    for (const auto& [path, expected] : cases) {
        const std::string reply = curl(path);
        EXPECT_EQ(reply, expected) << path;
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
    EXPECT_EQ(page.rfind(pageHeader(kHtml) + "Log file <b>tessarel_2026-12-17_10-00-00.log</b>", 0), 0u) << page;
    EXPECT_NE(page.find("12:00:00.000 [info] started"), std::string::npos) << page;
    EXPECT_NE(page.find("End of file."), std::string::npos) << page;
}

TEST_F(RoutesTest, LeavesPassTheirNumbers) {
    start(recordingHandlers());
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/objects.json", {"script 0"}},
        {"/objects.js?5", {"script 5"}},
        {"/objects.js?-1", {"script -1"}},
        {"/objects.js?42&x=1", {"script 42"}},
        {"/objects.jsx", {"script 0"}},
        {"/objects.js?99999999999", {"script 2147483647"}},
        {"/left/", {"menu 0 element 10178"}},
        {"/left/-5", {"menu 0 element -5"}},
        {"/left/", {"menu 0 element -5"}},  // the bare prefix keeps the element
        {"/left/0", {"menu 0 element 10178"}},
        {"/left/10300?12", {"menu 12 element 10300"}},
        {"/left/abc", {"menu 0 element 10178"}},
        {"/right/10200,800?77", {"settings 800 77 element 10200"}},
        {"/right/12000?5,300", {"settings 300 5 element 12000"}},
        {"/right/", {"settings 0 0 element 12000"}},
        {"/update-1/524,0,0,0,1/", {"update /update-1/524,0,0,0,1/"}},
        {"/instance1/json-1/x", {"json /json-1/x"}},
        {"/st", {"open 4242"}},
    };
    for (const auto& [path, expected] : cases) {
        curl(path);
        EXPECT_EQ(calls_.take(), expected) << path;
    }
    // The pages follow their headers; a negative session gets the page's own refusal alone.
    EXPECT_EQ(curl("/left/1?2"), pageHeader(kHtml) + "stub");
    EXPECT_EQ(curl("/right/5,10?2"), pageHeader("text/html; charset=ISO-8859-1") + "stub");
    EXPECT_EQ(curl("/right/5?-1", "--http0.9"), "stub");
    EXPECT_EQ(calls_.take().size(), 3u);
}

TEST_F(RoutesTest, FramesRootPageOpensASessionEachTime) {
    start(recordingHandlers());
    auto page = [](int id) {
        const std::string n = std::to_string(id);
        return pageHeader(kHtml) +
               "<html>\n<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
               "maximum-scale=1.0, user-scalable=no\" />\n<title>Velkor Tessarel Encoder web interface</title>\n"
               "<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;</script></head>\n"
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
    for (const char* other : {"/st?x", "/st/", "/ST"}) curl(other);
    EXPECT_TRUE(calls_.take().empty());
}

TEST_F(RoutesTest, CrossSiteRequestsNeverReachTheSharedPages) {
    start(recordingHandlers());
    const std::string locked[] = {"/st", "/objects.js?1", "/update-1/524,0,0,0,1/", "/json-1/", "/left/7", "/right/7"};
    for (const std::string header : {"-H 'Origin: http://evil.example'", "-H 'Sec-Fetch-Site: cross-site'"}) {
        for (const std::string& path : locked) EXPECT_EQ(curl(path, header), kForbidden) << path << " " << header;
    }
    EXPECT_TRUE(calls_.take().empty());
    EXPECT_EQ(server_->menuElementId.load(), web::HttpServer::kMenuRootId);
    // The same site, or no Origin at all, is routed.
    const std::string sameSite = "-H 'Origin: http://127.0.0.1:" + std::to_string(port_) + "'";
    for (const std::string& path : locked) curl(path, sameSite);
    EXPECT_EQ(calls_.take().size(), 6u);
    curl("/objects.js?1");
    EXPECT_EQ(calls_.take().size(), 1u);
    // Files are no one's state: served whatever the origin.
    EXPECT_EQ(curl("/html/data.json", "-H 'Origin: http://evil.example'"), cachedHeader("application/json") + "{}");
}

TEST_F(RoutesTest, FilesAndLogsAreServedWhileAPageHoldsTheLocks) {
    std::atomic<bool> holding{false};
    web::RouteHandlers h;
    h.update = [&holding](web::RouteContext& c) {
        holding = true;
        std::this_thread::sleep_for(2s);
        holding = false;
        web::sendString(c.socket, "done");
    };
    start(std::move(h));
    std::thread slow([this] { curl("/update-1/"); });
    while (!holding) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(curl("/html/data.json"), cachedHeader("application/json") + "{}");
    EXPECT_TRUE(holding);
    EXPECT_NE(curl("/log/").find("tessarel_2026"), std::string::npos);
    EXPECT_TRUE(holding);
    EXPECT_NE(curl("/log/tessarel_2026-12-17_10-00-00.log").find("started"), std::string::npos);
    EXPECT_TRUE(holding);
    slow.join();
}

TEST_F(RoutesTest, ErrorRepliesOnAnUpgradedConnection) {
    start();
    webtest::Client c(port_);
    ASSERT_NE(c.upgrade().find("101"), std::string::npos);
    c.sendFrame(1, "hello");
    EXPECT_EQ(c.readFrame(), (std::pair<int, std::string>{0x82, std::string("\x01\x94Page not found", 16)}));
    // Fixed replies go out raw, also here.
    c.sendFrame(1, "/log");
    EXPECT_EQ(c.read(39), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");

    // In the frame test mode the refusal is the plain reply.
    webtest::Client t(port_);
    t.send("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n");
    t.send(std::string("\x81\x05KKKKhello\0\0\0", 14));  // this mode's first message is 14 bytes
    EXPECT_EQ(t.read(kPageNotFound.size()), kPageNotFound);
}

TEST_F(RoutesTest, DescriptorsStayFlat) {
    start();
    const std::string paths[] = {"/html/data.json",    "/html/missing.json", "/html/../x.json",
                                 "/velkorimages/a.png", "/velkorimages/missing.png", "/log/",
                                 "/log/tessarel_2026-12-17_10-00-00.log", "/log/missing.log", "/log/..",
                                 "/x.css"};
    auto round = [&] {
        for (const std::string& path : paths) raw("GET " + path + " HTTP/1.0\r\n\r\n");
    };
    round();
    const int before = webtest::openDescriptors();
    for (int i = 0; i < 100; ++i) round();
    // The client sees the end of a reply before the worker has closed its socket.
    for (int i = 0; i < 200 && webtest::openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    // Fewer is fine: a socket of the first round may still have been closing when counted.
    EXPECT_LE(webtest::openDescriptors(), before);
}

}  // namespace
