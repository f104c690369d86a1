// SPDX-License-Identifier: GPL-3.0-or-later
// "/objects.js" on the server side: the session of a request, the 409 reply,
// and the whole script from a real server at 127.0.0.1 with curl and node.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/WebServerSeam.h"
#include "params/PFloat.h"
#include "tests/app/RefreshSupport.h"
#include "tests/support/Files.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/SocketPair.h"
#include "web/content/HelpTable.h"
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/WidgetScriptRoute.h"

namespace {

using namespace std::chrono_literals;

// Ids drawn in order 100, 101, ...
web::SessionTable countingTable() {
    // The counter is shared, so it outlives this function, and copies of the lambda go on counting
    // together instead of drawing an id twice.
    auto next = std::make_shared<int>(100);
    return web::SessionTable([next] { return (*next)++; });
}

TEST(WidgetScriptSession, ArgumentsOpenJoinOrRefuse) {
    web::SessionTable table = countingTable();
    web::ScriptSession s;
    // The first request takes slot 0 and formats for client 3.
    ASSERT_TRUE(web::resolveScriptSession(table, 0, s));
    EXPECT_EQ(s.client, 3);
    EXPECT_EQ(s.guiIndex, table.id(0));
    const int32_t first = s.guiIndex;
    // The client number follows from the slot as 3 + 2 * slot, so slot 1 formats for client 5.
    // Opening it also ages slot 0 by one.
    ASSERT_TRUE(web::resolveScriptSession(table, 0, s));
    EXPECT_EQ(s.client, 5);
    EXPECT_EQ(table.age(0), 1);

    // A live id: the same GUI_INDEX, the others age, no slot is taken.
    ASSERT_TRUE(web::resolveScriptSession(table, first, s));
    EXPECT_EQ(s.guiIndex, first);
    EXPECT_EQ(s.client, 3);
    // A request with a live id makes its slot the youngest again. An age of -1 marks a slot that
    // is free.
    EXPECT_EQ(table.age(0), 0);
    EXPECT_EQ(table.age(1), 1);
    EXPECT_EQ(table.age(2), -1);

    // The remote-control client: client 29, nothing ages.
    ASSERT_TRUE(web::resolveScriptSession(table, -1, s));
    EXPECT_EQ(s.guiIndex, -1);
    EXPECT_EQ(s.client, 29);
    EXPECT_EQ(table.age(1), 1);

    // An id no slot holds.
    EXPECT_FALSE(web::resolveScriptSession(table, 12345, s));

    // A fourteenth load takes over the oldest slot.
    web::SessionTable full = countingTable();
    // Thirteen loads fill all the slots, and slot 0, which was never asked for again, is the
    // oldest.
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(web::resolveScriptSession(full, 0, s));
    const int32_t oldest = full.id(0);
    ASSERT_TRUE(web::resolveScriptSession(full, 0, s));
    EXPECT_EQ(s.client, 3);
    EXPECT_NE(full.id(0), oldest);
    // The page that owned the slot is not quietly joined to the new session; its old id is refused
    // from now on.
    EXPECT_FALSE(web::resolveScriptSession(full, oldest, s));
}

// The handler on one end of a socket pair.
struct HandlerRun {
    // The server and the request state each have their own tree pointer, and both must point to
    // the same tree.
    explicit HandlerRun(ParamTree* tree) {
        server.paramTree = tree;
        state.paramTree = tree;
    }
    // Every run gets a new socket pair, while the session table in web lives on, so later runs see
    // the slots opened by earlier ones. The bytes are read only after the handler has returned.
    std::string run(int session) {
        webtest::DrainedSocketPair pair;
        web::Reply routeReply = web::Reply::streamed(pair.socket(), *out, state.upgraded);
        web::RouteContext context{server, 0, state, routeReply, receive.data()};
        context.webState = web.get();
        web::handleWidgetScriptRequest(context, session);
        const std::vector<uint8_t>& bytes = pair.finish();
        return std::string(bytes.begin(), bytes.end());
    }
    std::unique_ptr<web::HttpServer> owner = std::make_unique<web::HttpServer>();
    // Has to stay below owner, which it refers to and which must be built first.
    web::HttpServer& server = *owner;
    std::unique_ptr<web::WebInterfaceState> web = std::make_unique<web::WebInterfaceState>();
    web::HttpRequestState state;
    std::unique_ptr<web::OutputBuffer> out = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive = std::vector<char>(64);
};

TEST(WidgetScriptHandler, UnknownSessionStopFlagAndEmptyTree) {
    Application app;
    ParamTree tree(&app);
    HandlerRun run(&tree);
    EXPECT_EQ(run.run(12345), web::kSessionGoneReply);
    // A refused id must not use up a slot.
    EXPECT_EQ(run.web->sessions.id(0), -1);

    const std::string opened = run.run(0);
    const int32_t id = run.web->sessions.id(0);
    // With no parameters in the tree the script is just the header and the preamble that carries
    // the new id.
    EXPECT_EQ(opened, web::kWidgetScriptHeader + web::widgetScriptPreamble(id));
    // "?" and "?abc" reach the handler as 0 and open a session too.
    run.run(0);
    EXPECT_NE(run.web->sessions.id(1), -1);

    // A stopping server sends no bytes at all and opens no session, so slot 2 stays free.
    run.server.stopRequested.store(1);
    EXPECT_EQ(run.run(0), "");
    EXPECT_EQ(run.web->sessions.id(2), -1);
}

// A real server on the real tree, reached by curl.
class WidgetScriptServerTest : public ::testing::Test {
protected:
    WidgetScriptServerTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
    }
    ~WidgetScriptServerTest() override {
        // The server's threads work on the model and the router, so they have to end before those
        // members go. The seam is reset for the tests that follow, as one test here installs its
        // own factory.
        if (server_) server_->stop();
        resetWebServerSeam();
    }

    // The table is the workers' under the server lock; read it the same way.
    int32_t sessionId(int slot) {
        std::lock_guard lock(server_->serverLock());
        return router_->webState().sessions.id(slot);
    }

    void start() {
        web::ServerOptions options;
        options.anyFreePort = true;
        router_ = web::makeProgramRouter();
        server_ = std::make_unique<web::HttpServer>(router_, options);
        // Port 0 with anyFreePort lets the system choose, so runs side by side do not collide. The
        // real number is known only after the start.
        ASSERT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
    }

    std::string curl(const std::string& path, const std::string& options = "") {
        // "-D -" prints the headers in front of the body, so the result is the reply as sent. The
        // quotes around the URL keep the shell from treating the '?' as a pattern.
        const std::string command = "curl -s -D - --http1.0 --max-time 10 " + options + " 'http://127.0.0.1:" +
                                    std::to_string(port_) + path + "'";
        return webtest::commandOutput(command);
    }

    static std::string helpLines(const std::string& script) {
        std::string lines;
        // Each hit is widened to its whole line, and the search goes on from the end of that line,
        // so a line is collected once. On the first line rfind finds nothing, and adding 1 to npos
        // wraps to 0, the start of the script.
        for (std::size_t at = 0; (at = script.find("].help = \"", at)) != std::string::npos;) {
            const std::size_t begin = script.rfind('\n', at) + 1;
            const std::size_t end = script.find('\n', at);
            lines += script.substr(begin, end - begin + 1);
            at = end;
        }
        return lines;
    }

    refreshtest::RefreshModel model_;
    testsupport::TempFolder temp_{"tessarel-widget-script"};
    int port_ = 0;
    std::shared_ptr<web::WebRouter> router_;
    std::unique_ptr<web::HttpServer> server_;
};

TEST_F(WidgetScriptServerTest, CurlGetsAScriptThatNodeParses) {
    dynamic_cast<PFloat&>(model_.param(458)).setValue(0.001f);  // shown as "1000 \xB5s"
    start();
    const std::string reply = curl("/objects.js");
    const std::string header = web::kWidgetScriptHeader;
    ASSERT_EQ(reply.substr(0, header.size()), header);
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);
    const std::string body = reply.substr(header.size());
    // rfind with position 0 can only match at the very start, so this is a prefix test that does
    // not search the whole script.
    EXPECT_EQ(body.rfind("var GUI_INDEX = \"" + std::to_string(sessionId(0)) + "\";\n", 0), 0u);
    // The tilt value's micro sign arrives as its one Latin-1 byte.
    EXPECT_NE(body.find("[\"1000 \xB5s\","), std::string::npos);
    // 0xC2 0xB5 is the same sign in UTF-8, which would show that the text had been converted on
    // the way.
    EXPECT_EQ(body.find("\xC2\xB5"), std::string::npos);

    const std::string file = temp_.path() + "/objects.js";
    {
        // Binary mode writes the bytes as they came, without changing line ends.
        std::ofstream out(file, std::ios::binary);
        out << body;
    }
    // "--check" parses the script without running it, so no browser objects are needed.
    EXPECT_EQ(std::system(("node --check " + file).c_str()), 0);

    // The session's own id joins it; an unknown one gets the 409 alone.
    const int32_t id = sessionId(0);
    EXPECT_EQ(curl("/objects.js?" + std::to_string(id)).substr(header.size()).rfind(
                  "var GUI_INDEX = \"" + std::to_string(id) + "\";", 0),
              0u);
    // Joining with the own id has opened no second session.
    EXPECT_EQ(sessionId(1), -1);
    // Only one session is open, so any other number is unknown. Going from 32767 to 1 keeps it a
    // positive 16-bit number.
    const int32_t unknown = id == 32767 ? 1 : id + 1;
    EXPECT_EQ(curl("/objects.js?" + std::to_string(unknown)),
              "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\nSession is no longer active");
}

TEST_F(WidgetScriptServerTest, ArgumentsWithoutANumberOpenSessions) {
    start();
    const std::string header = web::kWidgetScriptHeader;
    int slot = 0;
    // A text after the '?' that is no number is not found, and opens none.
    for (const char* path : {"/objects.js?", "/objects.js?abc", "/objects.js?+0", "/objects.js?0x"}) {
        EXPECT_EQ(curl(path), "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found") << path;
    }
    EXPECT_EQ(sessionId(0), -1);
    for (const char* path : {"/objects.js", "/objects.js?0", "/objects.jsx"}) {
        const std::string reply = curl(path);
        ASSERT_EQ(reply.substr(0, header.size()), header) << path;
        // Each of the three requests opens the next slot, so the index moves on with every round.
        const int32_t id = sessionId(slot++);
        EXPECT_NE(id, -1) << path;
        EXPECT_EQ(reply.substr(header.size()).rfind("var GUI_INDEX = \"" + std::to_string(id) + "\";", 0), 0u);
    }
    // The remote-control client takes no slot.
    EXPECT_EQ(curl("/objects.js?-1").substr(header.size()).rfind("var GUI_INDEX = \"-1\";", 0), 0u);
    // The three loads took slots 0 to 2, and slot 3 is still free after the request with -1.
    EXPECT_EQ(sessionId(slot), -1);
}

TEST_F(WidgetScriptServerTest, CrossSiteRequestsOpenNoSession) {
    start();
    // Either header alone is enough for the 403; the script must not appear in the reply, nor may
    // a slot be taken.
    for (const char* option : {"-H 'Origin: http://evil.example'", "-H 'Sec-Fetch-Site: cross-site'"}) {
        const std::string reply = curl("/objects.js", option);
        EXPECT_EQ(reply.rfind("HTTP/1.0 403", 0), 0u) << option << reply.substr(0, 80);
        EXPECT_EQ(reply.find("WIDGET"), std::string::npos);
    }
    for (int slot = 0; slot < web::SessionTable::kSlots; ++slot) EXPECT_EQ(sessionId(slot), -1);
}

TEST_F(WidgetScriptServerTest, ReplacedServerSendsTheSameHelpLines) {
    // Does not own the server. The factory sets it again on each call, so after a replacement the
    // port is read from the new server.
    web::HttpServer* latest = nullptr;
    setWebServerFactory([&latest] {
        web::ServerOptions options;
        options.anyFreePort = true;
        auto server = std::make_unique<web::HttpServer>(nullptr, options);
        latest = server.get();
        return server;
    });
    ASSERT_TRUE(replaceWebServer(model_.app, 0, "127.0.0.1"));
    port_ = latest->boundPort();
    const std::string before = helpLines(curl("/objects.js"));
    ASSERT_TRUE(replaceWebServer(model_.app, 0, "127.0.0.1"));
    port_ = latest->boundPort();
    const std::string after = helpLines(curl("/objects.js"));
    // The fixed count keeps the comparison below from passing on two empty texts.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 48);
    EXPECT_EQ(before, after);
}

}  // namespace
