// SPDX-License-Identifier: GPL-3.0-or-later
// The web server behind the application shell's seam, with the real factory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/ShellState.h"
#include "app/WebServerSeam.h"
#include "tests/app/RefreshSupport.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"

namespace {

using namespace std::chrono_literals;
using webtest::Client;

// Marks the settings changed after a pause, as a web change does.
class ChangingRouter final : public web::HttpRouter {
public:
    bool needsRouteLocks(const char*) const override { return true; }
    void routeRequest(web::RouteContext& c) override {
        entered.store(true);
        std::this_thread::sleep_for(300ms);
        c.server.settingsDirty.store(1);
    }
    std::atomic<bool> entered{false};
};

class HttpServerSeamTest : public ::testing::Test {
protected:
    HttpServerSeamTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
        resetWebServerSeam();
        setWebServerFactory([this] { return std::make_unique<web::HttpServer>(router_); });
    }
    ~HttpServerSeamTest() override { resetWebServerSeam(); }

    refreshtest::RefreshModel model_;
    std::shared_ptr<ChangingRouter> router_ = std::make_shared<ChangingRouter>();
};

TEST_F(HttpServerSeamTest, BusyPortsReplacementsAndAFlagSetWhileStopping) {
    // The port is let go and taken again: no other process may take it between.
    testsupport::PrivateNetwork network;
    if (!network.failure().empty()) GTEST_SKIP() << network.failure();
    web::ServerOptions any;
    any.anyFreePort = true;
    web::HttpServer holder(nullptr, any);
    ASSERT_TRUE(holder.start(model_.app, 0, "127.0.0.1"));
    const int port = holder.boundPort();
    EXPECT_FALSE(startWebServer(model_.app, port, "127.0.0.1"));
    holder.stop();

    // The replacement frees the port before it listens again.
    EXPECT_TRUE(replaceWebServer(model_.app, port, "127.0.0.1"));
    EXPECT_TRUE(replaceWebServer(model_.app, port, "127.0.0.1"));
    Client c(port);
    c.send("GET /change HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(apptest::eventually([&] { return router_->entered.load(); }));
    // The change lands while the server stops; it is still reported.
    EXPECT_TRUE(shutDownWebServer());
    EXPECT_EQ(shell::webServer.load(), nullptr);
}

}  // namespace
