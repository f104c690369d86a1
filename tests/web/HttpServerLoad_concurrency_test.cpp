// SPDX-License-Identifier: GPL-3.0-or-later
// The web server under many clients: WebSocket sessions, ping floods, slow and
// refused connections and slow readers must not keep a plain request from
// being served.
#include "web/server/HttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "params/Param.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/RecordChain.h"
#include "tests/web/support/RecordingShell.h"
#include "tests/web/support/UpdateTestRouter.h"

namespace {

using namespace std::chrono_literals;
using webtest::Client;
using Clock = std::chrono::steady_clock;

class HttpServerLoad : public ::testing::Test {
protected:
    HttpServerLoad() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
    }
    void startServer(const char* allowed, web::ServerOptions options = {},
                     std::shared_ptr<web::HttpRouter> router = nullptr) {
        // The listener reads the allowed addresses from the setting at every accept.
        model_.param(4121).setValueText(0, allowed);
        options.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(router ? router : router_, options);
        ASSERT_TRUE(server_->start(model_.app, 0, allowed));
        port_ = server_->boundPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    // A plain request from 127.0.0.1: its reply, read within a generous time.
    std::string get(const std::string& path, std::chrono::milliseconds within = 20s) {
        return webtest::httpGet(port_, path, within);
    }

    refreshtest::RefreshModel model_;
    webtest::RecordingShell shell_;
    std::shared_ptr<webtest::UpdateTestRouter> router_ = std::make_shared<webtest::UpdateTestRouter>(shell_);
    std::unique_ptr<web::HttpServer> server_;
    int port_ = 0;
};

bool servedWith200(const std::string& reply, const std::string& body) {
    return reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && reply.size() >= body.size() &&
           reply.compare(reply.size() - body.size(), body.size(), body) == 0;
}

// A hundred open WebSocket sessions asking for updates ten times a second and
// ten clients flooding pings: the plain request is still served, and every
// session keeps getting its replies.
TEST_F(HttpServerLoad, ManySessionsAndPingFloodsLeaveRoomForAPlainRequest) {
    startServer("127.0.0.0/8");
    std::atomic<bool> done{false};
    constexpr int kSessions = 100;
    constexpr int kFlooders = 10;
    std::vector<std::atomic<int>> replies(kSessions);
    std::vector<std::thread> threads;
    // Fifteen connections an address, under the share of one address.
    auto address = [](int i) { return "127.0.0." + std::to_string(10 + i / 15); };
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            Client c(port_, address(i).c_str());
            c.upgrade();
            auto next = Clock::now();
            while (!done.load()) {
                c.sendFrame(1, "/update-1/524,0,0,0,1/");
                if (c.readFrame(10s).first != 0x82) return;
                replies[i].fetch_add(1);
                next += 100ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    for (int i = 0; i < kFlooders; ++i) {
        threads.emplace_back([&, i] {
            Client c(port_, address(kSessions + i).c_str());
            c.upgrade();
            while (!done.load()) {
                c.sendFrame(9, "flood");
                if (c.readFrame(10s).first != 0x8A) return;
            }
        });
    }
    // Every session is up and answered before the plain requests are timed.
    const auto settle = Clock::now() + 30s;
    while (Clock::now() < settle &&
           std::any_of(replies.begin(), replies.end(), [](const std::atomic<int>& n) { return n.load() == 0; })) {
        std::this_thread::sleep_for(20ms);
    }
    std::vector<int> before(kSessions);
    for (int i = 0; i < kSessions; ++i) before[i] = replies[i].load();

    std::vector<double> took;
    for (int r = 0; r < 20; ++r) {
        const auto begin = Clock::now();
        const std::string reply = get("/plain");
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        EXPECT_TRUE(servedWith200(reply, "/plain")) << r << ": " << reply.substr(0, 40);
    }
    std::sort(took.begin(), took.end());
    const double median = (took[9] + took[10]) / 2;
    std::printf("plain request under load: median %.1f ms of 20\n", median);
    EXPECT_LT(median, 1000.0);

    // Every session still gets replies after the plain requests.
    for (int i = 0; i < kSessions; ++i) {
        const auto until = Clock::now() + 10s;
        while (replies[i].load() <= before[i] && Clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_GT(replies[i].load(), before[i]) << "session " << i;
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
}

// Ten WebSocket clients pinging every half second, and curl is served.
TEST_F(HttpServerLoad, TenPingingWebSocketsAndCurl) {
    startServer("127.0.0.1");
    std::atomic<bool> done{false};
    std::atomic<int> pings[10] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            Client c(port_);
            c.upgrade();
            while (!done.load()) {
                c.sendFrame(9, "p");
                c.readFrame(5s);
                ++pings[i];
                std::this_thread::sleep_for(500ms);  // the clients' own pace
            }
        });
    }
    // Every ping client has sent more than once.
    ASSERT_TRUE(apptest::eventually([&] {
        for (const auto& n : pings)
            if (n.load() < 2) return false;
        return true;
    }, 20s));
    const std::string code = webtest::commandOutput("curl -m 15 -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                                    std::to_string(port_) + "/plain");
    EXPECT_EQ(code, "200");
    done.store(true);
    for (std::thread& t : threads) t.join();
}

// Two hundred connections from one address sending a head byte now and then,
// and two hundred from a refused address: an allowed client is served.
TEST_F(HttpServerLoad, SlowAndRefusedCrowdsLeaveRoomForAnAllowedClient) {
    web::ServerOptions o;
    o.headTimeout = 60s;
    startServer("127.0.0.1 127.0.0.3", o);
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(std::make_unique<Client>(port_, "127.0.0.3"));
        crowd.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    }
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread dribble([&] {
        while (!done.load()) {
            for (auto& c : crowd) c->send("G");
            ++rounds;
            std::this_thread::sleep_for(300ms);  // the crowd's own pace
        }
    });
    // The whole crowd is holding its heads open: it has sent twice.
    ASSERT_TRUE(apptest::eventually([&] { return rounds.load() >= 2; }, 20s));
    EXPECT_TRUE(servedWith200(get("/allowed"), "/allowed"));
    // A refused client of the crowd got its page and was closed.
    Client refused(port_, "127.0.0.2");
    refused.send("GET / HTTP/1.0\r\n\r\n");
    const std::string page = refused.readAll(10s);
    EXPECT_NE(page.find("Your IP address is: 127.0.0.2"), std::string::npos) << page.substr(0, 60);
    EXPECT_TRUE(refused.eof);
    done.store(true);
    dribble.join();
}

// Thirty-two connections from one address that have had their reply and are
// closing count to no share: more of that address are served. Thirty-three
// open ones: the last is answered 503 with Retry-After, and another address is
// still accepted.
TEST_F(HttpServerLoad, OneAddressHoldsAtMostThirtyTwoPlaces) {
    startServer("127.0.0.0/8");
    std::vector<std::unique_ptr<Client>> answered;
    for (int i = 0; i < 32; ++i) {
        answered.push_back(std::make_unique<Client>(port_, "127.0.0.5"));
        answered.back()->send("GET /answered HTTP/1.0\r\n\r\n");
        // Read to the server's end; this side stays open, so the server's side lingers.
        ASSERT_TRUE(servedWith200(answered.back()->readAll(10s), "/answered"));
    }
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<Client>(port_, "127.0.0.5"));
        ASSERT_EQ(held.back()->upgrade().substr(0, 12), "HTTP/1.1 101") << i;
    }
    Client over(port_, "127.0.0.5");
    over.send("GET /over HTTP/1.0\r\n\r\n");
    EXPECT_EQ(over.readAll(10s),
              "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\nRetry-After: 1\r\n\r\nServer busy");
    EXPECT_TRUE(over.eof);
    EXPECT_FALSE(over.reset);
    Client other(port_, "127.0.0.6");
    other.send("GET /other HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(servedWith200(other.readAll(20s), "/other"));
}

// A client that reads a few bytes of a large reply and stalls holds no lock:
// another request is served meanwhile. The reply ends at its total time limit,
// well before the limit of one blocked send.
TEST_F(HttpServerLoad, ASlowReaderHoldsNoLockAndItsReplyEndsInTime) {
    web::ServerOptions o;
    o.serverLockTimeout = 300ms;
    o.sendTimeout = 60s;
    o.replyTimeout = 2s;
    startServer("127.0.0.1", o);
    Client slow(port_);
    slow.send("GET /text/20000000 HTTP/1.0\r\n\r\n");
    std::string got = slow.read(16, 10s);
    ASSERT_EQ(got.size(), 16u);
    const std::string other = get("/other");
    EXPECT_TRUE(servedWith200(other, "/other")) << other.substr(0, 60);
    // The client's stall itself, not a wait for an event: it reads nothing past the reply's 2 s limit.
    std::this_thread::sleep_for(3s);
    got += slow.readAll(30s);
    EXPECT_TRUE(slow.eof || slow.reset);
    EXPECT_LT(got.size(), 20000000u);
}

}  // namespace

namespace {

std::vector<uint16_t> wordsAfterHead(const std::string& reply) {
    const std::size_t body = reply.find("\r\n\r\n");
    return recordchain::wordsOf(body == std::string::npos ? std::string() : reply.substr(body + 4));
}

// A display named several times in one request is drawn once; past sixteen
// displays a request's entries are answered without drawing.
TEST_F(HttpServerLoad, ARequestDrawsEachDisplayOnceAndAtMostSixteen) {
    startServer("127.0.0.1");
    std::string repeated;
    for (int i = 0; i < 50; ++i) repeated += "10389,0,300,100,1/";
    recordchain::Chain chain = recordchain::read(wordsAfterHead(get("/update-1/" + repeated)));
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), 1u);

    // A browser session's views 0 to 19 are twenty displays of their own.
    const std::string opened = get("/st");
    const std::string session = opened.substr(opened.find("\r\n\r\n") + 4);
    std::string views;
    for (int v = 0; v < 20; ++v) views += "10389," + std::to_string(v) + ",300,100,1/";
    chain = recordchain::read(wordsAfterHead(get("/update" + session + "/" + views)));
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), 16u);
}

// The update router, counting the turns that are given samples to wait for.
class WaitCountingRouter final : public web::HttpRouter {
public:
    explicit WaitCountingRouter(std::shared_ptr<web::HttpRouter> inner) : inner_(std::move(inner)) {}
    bool needsRouteLocks(const char* path) const override { return inner_->needsRouteLocks(path); }
    web::SampleWait sampleWait(web::RouteContext& c) override {
        const web::SampleWait wait = inner_->sampleWait(c);
        if (wait.ring) waits.fetch_add(1);
        return wait;
    }
    void routeRequest(web::RouteContext& c) override { inner_->routeRequest(c); }

    std::atomic<int> waits{0};

private:
    std::shared_ptr<web::HttpRouter> inner_;
};

// One client's request waiting for samples (none come: no sound card) does not
// delay another client's requests: ten of them, one after another, are
// answered while a waiting request is still unanswered (none, were the wait
// holding the server lock). A wait that ends first is followed by another.
TEST_F(HttpServerLoad, AClientWaitingForSamplesDelaysNoOther) {
    const auto router = std::make_shared<WaitCountingRouter>(router_);
    startServer("127.0.0.1", {}, router);
    int answeredWhileWaiting = 0;
    for (int wait = 0; wait < 100 && answeredWhileWaiting < 10; ++wait) {
        const int asked = router->waits.load();
        Client waiting(port_);
        waiting.send("GET /update-1/524,0,0,0,1/ HTTP/1.0\r\n\r\n");
        // Its wait has begun once the server has asked what it waits for.
        ASSERT_TRUE(apptest::eventually([&] { return router->waits.load() > asked; }));
        while (answeredWhileWaiting < 10) {
            const std::string other = get("/other");
            EXPECT_TRUE(servedWith200(other, "/other"));
            if (!waiting.read(1, 10ms).empty()) break;  // the wait ended first
            ++answeredWhileWaiting;
        }
    }
    EXPECT_EQ(answeredWhileWaiting, 10);
}

}  // namespace
