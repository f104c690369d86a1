// SPDX-License-Identifier: GPL-3.0-or-later
// Clients that stop partway hold no worker: WebSocket frames that stop
// anywhere, and crowds of refused connections, leave the operator's page, a
// JSON read and a new handshake served at once.
#include "web/server/HttpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"

namespace {

using namespace std::chrono_literals;
using webtest::Client;

class HttpServerStall : public ::testing::Test {
protected:
    HttpServerStall() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
    }
    void startServer(web::ServerOptions options = {}) {
        model_.param(4121).setValueText(0, "127.0.0.1");
        options.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(nullptr, options);
        ASSERT_TRUE(server_->start(model_.app, 0, "127.0.0.1"));
        port_ = server_->boundPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    // The operator's page, a JSON read and a new handshake, each answered
    // within a second (a generous deadline next to the 3 s of a stopped frame).
    void expectServedWithinASecond(const std::string& when) {
        {
            Client c(port_);
            c.send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string reply = c.readAll(1s);
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << when;
            EXPECT_TRUE(c.eof) << when << ": the page did not end within 1 s";
        }
        {
            Client c(port_);
            c.send("GET /json-1/%7B%22457%22%3A%7B%7D%7D HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string reply = c.readAll(1s);
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << when;
            EXPECT_NE(reply.find("\"457\""), std::string::npos) << when;
            EXPECT_TRUE(c.eof) << when << ": the JSON read did not end within 1 s";
        }
        {
            Client c(port_);
            c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
            std::string head;
            const auto until = std::chrono::steady_clock::now() + 1s;
            while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
                head += c.read(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now()));
            }
            EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << when << ": no handshake within 1 s";
        }
    }

    refreshtest::RefreshModel model_;
    std::unique_ptr<web::HttpServer> server_;
    int port_ = 0;
};

// Twelve upgraded connections from one address, more than there are workers,
// each stopped inside a frame: requests are served meanwhile, and each stopped
// frame is closed with the bare close frame once its time is up.
TEST_F(HttpServerStall, StoppedFramesHoldNoWorker) {
    struct Case {
        const char* name;
        std::string sent;      // what each connection sends of its frame
        bool bytePerSecond;    // the rest of the frame follows, a byte a second
    };
    const std::string frame = webtest::clientFrame(1, "/json-1/%7B%22457%22%3A%7B%7D%7D");
    const std::string longFrame = webtest::clientFrame(1, std::string(300, 'a'));
    const Case cases[] = {
        {"one byte into a frame", frame.substr(0, 1), false},
        {"inside the extended length", longFrame.substr(0, 3), false},
        {"inside the mask", frame.substr(0, 4), false},
        {"inside the payload", frame.substr(0, 9), false},
        {"a byte a second", frame, true},
    };
    web::ServerOptions o;
    o.frameTimeout = 3s;
    startServer(o);
    constexpr int kStalled = 12;
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < kStalled; ++i) {
            stalled.push_back(std::make_unique<Client>(port_));
            ASSERT_EQ(stalled.back()->upgrade().substr(0, 12), "HTTP/1.1 101") << c.name;
        }
        std::atomic<bool> done{false};
        std::thread dribble;
        if (c.bytePerSecond) {
            dribble = std::thread([&] {
                for (std::size_t at = 0; at < c.sent.size() && !done.load(); ++at) {
                    for (auto& s : stalled) s->send(c.sent.substr(at, 1));
                    for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
                }
            });
        } else {
            for (auto& s : stalled) s->send(c.sent);
        }
        // Lets the listener read the first bytes, which it says nowhere: sooner,
        // the check below proves less, and never fails for it.
        std::this_thread::sleep_for(300ms);
        expectServedWithinASecond(c.name);
        for (auto& s : stalled) {
            EXPECT_EQ(s->readAll(10s), std::string("\x88\x00", 2)) << c.name;
            EXPECT_TRUE(s->eof) << c.name;
        }
        done.store(true);
        if (dribble.joinable()) dribble.join();
    }
}

// Sixteen refused addresses holding 32 silent connections each, twice the
// connection table: an allowed client's requests are each served within 1 s.
TEST_F(HttpServerStall, RefusedCrowdsHoldNoPlace) {
    web::ServerOptions o;
    o.headTimeout = 60s;  // no head limit frees a place while the allowed client is served
    startServer(o);
    // An address's 32 at a time, fewer than the kernel's queue takes, each lot answered (or the wait given
    // up) before the next: none of them still waits in the queue ahead of the allowed client.
    std::vector<int> crowd;
    const auto until = std::chrono::steady_clock::now() + 8s;
    for (int a = 2; a < 18; ++a) {
        const std::string from = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 32; ++i) {
            // Connected without waiting, so a server that never accepts them cannot stop the test here.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(static_cast<uint16_t>(port_));
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
            crowd.push_back(fd);
        }
        for (std::size_t k = crowd.size() - 32; k < crowd.size(); ++k) {
            pollfd p{crowd[k], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        }
    }
    for (int i = 0; i < 10; ++i) {
        // From before the connect: a client kept waiting in the kernel's queue is delayed too.
        const auto start = std::chrono::steady_clock::now();
        Client c(port_);
        c.send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string reply = c.readAll(1s);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << i;
        EXPECT_TRUE(c.eof) << i << ": not served within 1 s";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i << ": not connected and served within 1 s";
    }
    // Each refused client had its page.
    char page[2048];
    const ssize_t n = ::recv(crowd.back(), page, sizeof page, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(page, static_cast<std::size_t>(n)).find("<H1>Access denied.</H1>"), std::string::npos);
    for (int fd : crowd) ::close(fd);
}

}  // namespace
