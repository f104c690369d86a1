// SPDX-License-Identifier: GPL-3.0-or-later
// Clients that stop partway hold no worker: WebSocket frames that stop
// anywhere, crowds of refused connections, log pages whose clients reset or
// read slowly, ping floods that never read and a table full of slow heads or
// idle WebSockets leave the operator's page, a JSON read and a new handshake
// served at once.
#include "web/server/HttpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    void startServer(web::ServerOptions options = {}, const char* allowed = "127.0.0.1") {
        model_.param(4121).setValueText(0, allowed);
        options.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(nullptr, options);
        ASSERT_TRUE(server_->start(model_.app, 0, allowed));
        port_ = server_->boundPort();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    // The operator's page, a JSON read and a new handshake, each answered
    // within a second (a generous deadline next to the 3 s of a stopped frame).
    void expectServedWithinASecond(const std::string& when) { expectServedWithin(when, 1s); }

    // The same from 127.0.0.1 within `limit`, each timed from before its connect; the longest is printed.
    void expectServedWithin(const std::string& when, std::chrono::milliseconds limit) {
        using std::chrono::steady_clock;
        auto longest = steady_clock::duration::zero();
        auto timed = [&](auto request) {
            const auto start = steady_clock::now();
            request();
            longest = std::max(longest, steady_clock::now() - start);
        };
        timed([&] {
            Client c(port_);
            c.send("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string reply = c.readAll(limit);
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << when;
            EXPECT_TRUE(c.eof) << when << ": the page did not end in time";
        });
        timed([&] {
            Client c(port_);
            c.send("GET /json-1/%7B%22457%22%3A%7B%7D%7D HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
            const std::string reply = c.readAll(limit);
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << when;
            EXPECT_NE(reply.find("\"457\""), std::string::npos) << when;
            EXPECT_TRUE(c.eof) << when << ": the JSON read did not end in time";
        });
        timed([&] {
            Client c(port_);
            c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
            std::string head;
            const auto until = steady_clock::now() + limit;
            while (head.find("\r\n\r\n") == std::string::npos && steady_clock::now() < until) {
                head += c.read(1, std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()));
            }
            EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << when << ": no handshake in time";
        });
        std::printf("%s: the operator's slowest request took %.0f ms\n", when.c_str(),
                    std::chrono::duration<double, std::milli>(longest).count());
    }

    // A log file of `megabytes` MB in the server's own log folder: lines as the logger writes them.
    void writeLargeLog(const std::string& name, int megabytes) {
        const std::string folder = model_.model->settingsPaths->logFolder;
        std::filesystem::create_directories(folder);
        std::string block;
        for (int i = 0; block.size() < (1u << 20); ++i) {
            block += "2026/12/19 10:00:00.000 info    Destination 1 (192.0.2.7:8854) sent block " + std::to_string(i) +
                     "\n";
        }
        std::ofstream file(folder + "/" + name, std::ios::binary);
        for (int i = 0; i < megabytes; ++i) file << block;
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

namespace {

// The generous bound on the operator's requests during an attack: ten times
// the second they take at most on a quiet machine, and well under the 10 s a
// held worker or a full table kept them waiting.
constexpr auto kOperatorBound = 3s;

// A log page ends at its reply's time however fast its client reads, and a
// page whose client has gone stops there: ten clients from ten addresses
// that reset as soon as their page begins hold no worker.
TEST_F(HttpServerStall, ALogPageEndsAtItsTimeAndWithItsClient) {
    web::ServerOptions o;
    o.replyTimeout = 2s;
    startServer(o, "127.0.0.0/8");
    writeLargeLog("tessarel-large.log", 40);  // some 13 s of pauses alone to send it whole
    const std::string request = "GET /log/tessarel-large.log HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    {
        Client reader(port_, "127.0.0.2");
        reader.send(request);
        const auto start = std::chrono::steady_clock::now();
        const std::string page = reader.readAll(30s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(reader.eof || reader.reset);
        EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK");
        EXPECT_EQ(page.find("End of file."), std::string::npos) << "sent whole, past its 2 s";
        EXPECT_LT(took, 10s);
        std::printf("a fast reader's page ended after %.0f ms and %zu bytes\n",
                    std::chrono::duration<double, std::milli>(took).count(), page.size());
    }
    o.replyTimeout = 10s;
    server_->stop();
    startServer(o, "127.0.0.0/8");
    std::vector<std::unique_ptr<Client>> gone;
    for (int i = 0; i < 10; ++i) {
        gone.push_back(std::make_unique<Client>(port_, ("127.0.0." + std::to_string(2 + i)).c_str()));
        gone.back()->send(request);
    }
    for (auto& c : gone) {
        EXPECT_FALSE(c->read(15, 5s).empty());  // the page began
        c->resetOnClose();
        c->close();
    }
    std::this_thread::sleep_for(200ms);  // the resets are in
    expectServedWithin("ten log pages reset", kOperatorBound);
}

// Sixteen WebSockets from sixteen addresses flood pings and never read: the
// pongs wait in each connection's output, never in a worker, and a connection
// whose output is not taken is closed.
TEST_F(HttpServerStall, PingFloodsThatNeverReadHoldNoWorker) {
    // A flood that stalls in the network before its pongs pass the bound ends as a silent or stopped client does.
    web::ServerOptions o;
    o.frameTimeout = 5s;
    o.idleTimeout = 5s;
    startServer(o, "127.0.0.0/8");
    constexpr int kFlooders = 16;
    std::vector<std::unique_ptr<Client>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<Client>(port_, ("127.0.0." + std::to_string(2 + i)).c_str()));
        ASSERT_EQ(flooders.back()->upgrade().substr(0, 12), "HTTP/1.1 101");
    }
    std::string pings;
    while (pings.size() < 65536) pings += webtest::clientFrame(9, std::string(125, 'p'));
    std::atomic<bool> done{false};
    std::atomic<int> stalledOrEnded{0};  // flooders whose sockets take nothing more, or that ended
    std::atomic<int> endedCount{0};      // flooders whose sockets failed: the server closed them
    std::thread flood([&] {
        std::vector<std::size_t> at(kFlooders, 0);
        std::vector<bool> ended(kFlooders, false);
        std::vector<std::chrono::steady_clock::time_point> lastTaken(kFlooders, std::chrono::steady_clock::now());
        while (!done.load()) {
            bool any = false;
            int still = 0;
            int gone = 0;
            for (std::size_t i = 0; i < kFlooders; ++i) {
                if (!ended[i]) {
                    const long n = flooders[i]->sendSome(pings.data() + at[i], pings.size() - at[i]);
                    ended[i] = n < 0;
                    if (n > 0) {
                        any = true;
                        at[i] = (at[i] + static_cast<std::size_t>(n)) % pings.size();
                        lastTaken[i] = std::chrono::steady_clock::now();
                    }
                }
                still += ended[i] || std::chrono::steady_clock::now() - lastTaken[i] > 500ms;
                gone += ended[i];
            }
            stalledOrEnded.store(still);
            endedCount.store(gone);
            if (!any) std::this_thread::sleep_for(5ms);
        }
    });
    // Until the server takes no more pings from any of them: their pongs fill every buffer on the way.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (stalledOrEnded.load() < kFlooders && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    expectServedWithin("sixteen ping floods", kOperatorBound);
    std::printf("%d of the %d flooders were closed for their unread pongs during the flood\n", endedCount.load(),
                kFlooders);
    done.store(true);
    flood.join();
    // Each flooder is closed, its unread pongs dropped.
    for (auto& f : flooders) EXPECT_TRUE(f->endedWithin(30s));
}

// One address asks for a large log page on 32 connections and reads nothing:
// it holds no more than its share of the workers, and the operator from
// another address is served.
TEST_F(HttpServerStall, SlowReadersOfOneAddressHoldOnlyTheirShareOfWorkers) {
    startServer({}, "127.0.0.0/8");
    writeLargeLog("tessarel-large.log", 40);
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
        slow.back()->smallReceiveBuffer();
        slow.back()->send("GET /log/tessarel-large.log HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::this_thread::sleep_for(500ms);  // as many as may are in workers, their buffers full
    expectServedWithin("32 slow readers of one address", kOperatorBound);
}

// Every place of the table is in use, the operator's page holding one
// WebSocket that asks now and then: the listener still accepts, and the
// operator's requests take places from the network or the address of its own
// network that holds more than the operator, the oldest of equal ones first,
// whether active or not; the operator's WebSocket stays. A newcomer from an
// address holding as many as every address of its crowded network gets 503.
TEST_F(HttpServerStall, AFullTableStillServesTheOperator) {
    struct Case {
        const char* name;
        const char* network;  // of the crowd: the operator's 127.0.0 or another
        int first;            // the crowd's first address in it
        int addresses;        // from the first up, each with an equal share of the places left
        bool upgraded;        // WebSockets that have just pinged, else heads that have not ended
    };
    const Case cases[] = {
        {"255 slow heads from 255 addresses of another network", "127.0.1.", 1, 255, false},
        {"255 active WebSockets from 255 addresses of another network", "127.0.1.", 1, 255, true},
        {"255 slow heads from sixteen addresses of its network", "127.0.0.", 2, 16, false},
        {"255 active WebSockets from sixteen addresses of its network", "127.0.0.", 2, 16, true},
    };
    web::ServerOptions o;
    o.headTimeout = 60s;  // no time limit frees a place during the test
    for (const Case& c : cases) {
        startServer(o, "127.0.0.0/16");
        Client page(port_);
        ASSERT_EQ(page.upgrade().substr(0, 12), "HTTP/1.1 101") << c.name;
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < web::HttpServer::kConnectionPlaces - 1; ++i) {
            const std::string from = c.network + std::to_string(c.first + i % c.addresses);
            crowd.push_back(std::make_unique<Client>(port_, from.c_str()));
            if (c.upgraded) {
                ASSERT_EQ(crowd.back()->upgrade().substr(0, 12), "HTTP/1.1 101") << c.name;
            } else {
                crowd.back()->send("GET / HTTP/1.0\r\n");
            }
        }
        if (c.upgraded) {
            // Every WebSocket has just had a turn: all are active.
            for (auto& client : crowd) client->sendFrame(9, "p");
            for (auto& client : crowd) ASSERT_EQ(client->readFrame(kOperatorBound).first, 0x8A) << c.name;
            if (c.addresses > 16) {
                // An address of the crowd's network holds as many as each of the others: told at once, to come back.
                Client more(port_, "127.0.1.77");
                EXPECT_EQ(more.readAll(kOperatorBound),
                          "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\nRetry-After: 1\r\n\r\n"
                          "Server busy")
                    << c.name;
            }
        } else {
            std::this_thread::sleep_for(300ms);  // every one holds its place
        }
        page.sendFrame(9, "page");  // the operator's page asks on
        EXPECT_EQ(page.readFrame(kOperatorBound), std::make_pair(0x8A, std::string("page"))) << c.name;
        expectServedWithin(c.name, kOperatorBound);
        // The places given up were the oldest: the first client of a crowd is gone, the last still there.
        EXPECT_TRUE(crowd.front()->endedWithin(1s)) << c.name;
        EXPECT_FALSE(crowd.back()->endedWithin(200ms)) << c.name;
        page.sendFrame(9, "still");
        EXPECT_EQ(page.readFrame(kOperatorBound), std::make_pair(0x8A, std::string("still"))) << c.name;
        server_->stop();
    }
}

}  // namespace
