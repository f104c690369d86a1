// SPDX-License-Identifier: GPL-3.0-or-later
// The frames pages through the program's route chain on a real server at
// 127.0.0.1, on the real model root and tree.
#include "web/server/FramesRoutes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"
#include "web/server/ProgramRouter.h"

namespace {

using namespace std::chrono_literals;

// The tests that use this match it at position 0 with rfind, so the status line and these headers
// must be the first bytes of the reply, in this order, up to the blank line.
const std::string kOk =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache, no-store, "
    "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";

class FramesRoutesTest : public ::testing::Test {
protected:
    // The application gets its model and tree before start() receives it. Port 0 together with
    // anyFreePort lets test runs share a machine, so the real port is known only from boundPort()
    // after the start.
    FramesRoutesTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        web::ServerOptions limits;
        limits.serverLockTimeout = 5s;
        limits.settingsLockTimeout = 5s;
        limits.anyFreePort = true;
        router_ = web::makeProgramRouter();
        server_ = std::make_unique<web::HttpServer>(router_, limits);
        EXPECT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
    }
    // Stops the server while the model, router and port it works with still exist; the members are
    // destroyed only after this body.
    ~FramesRoutesTest() override { server_->stop(); }

    std::string get(const std::string& path) { return webtest::httpGet(port_, path); }

    refreshtest::RefreshModel model_;
    int port_ = 0;
    std::shared_ptr<web::WebRouter> router_;
    std::unique_ptr<web::HttpServer> server_;
};

TEST_F(FramesRoutesTest, SettingsPageWithoutSessionOpensOne) {
    const std::string page = get("/right/11030,800");
    ASSERT_EQ(page.rfind(kOk, 0), 0u) << page.substr(0, 200);
    const auto at = page.find("objects.js?");
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of "objects.js?", so atoi begins at the session number and stops at the
    // first character that is no digit.
    const int session = std::atoi(page.c_str() + at + 11);
    // The id printed in the page is looked up in the router's own state, so page and server must
    // agree on the session.
    EXPECT_GE(router_->webState().sessions.findSession(session), 3);
    EXPECT_EQ(router_->webState().menuElementId.load(), 11030);
    EXPECT_NE(page.find("</BODY>\n</HTML>\n"), std::string::npos);
}

TEST_F(FramesRoutesTest, NegativeSessionGetsTheRefusalAlone) {
    // Equality on the whole reply: a page body after the sentence would fail here.
    EXPECT_EQ(get("/right/10178,1000?-1"),
              "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\nSession is no longer active");
}

// A number beyond 32 bits is none: not held at the limit and served.
TEST_F(FramesRoutesTest, HugeNumbersInTheAddressAreNotFound) {
    EXPECT_EQ(get("/right/99999999999,99999999999?99999999999"),
              "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found");
}

TEST_F(FramesRoutesTest, MenuPageFollowsTheElement) {
    // The 5 after the question mark comes back in the page's own links, as the check for
    // "../left/10184?5" shows. The menu page is UTF-8, unlike the ISO-8859-1 settings page.
    const std::string page = get("/left/10184?5");
    EXPECT_NE(page.find("Content-Type: text/html; charset=UTF-8"), std::string::npos);
    EXPECT_NE(page.find("web__subselection_headerselected.png"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"../left/10184?5\""), std::string::npos);
    EXPECT_NE(page.find("</html>\n"), std::string::npos);
}

}  // namespace
