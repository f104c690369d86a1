// SPDX-License-Identifier: GPL-3.0-or-later
// The web server against real clients on 127.0.0.1: the real model root on
// our stand-in for PortAudio, a tree from buildParameters and the test router.
#include "web/server/HttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/LastError.h"
#include "params/Param.h"
#include "tests/app/RefreshSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/web/support/Client.h"
#include "tests/web/support/FrameCases.h"
#include "tests/web/support/TestRouter.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using webtest::Client;
using webtest::TestRouter;
using webtest::deflatedPieces;

const std::string kEchoHead =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\nExpires: 0\r\n\r\n";

web::ServerOptions shortLimits() {
    web::ServerOptions o;
    o.headTimeout = 300ms;
    o.frameTimeout = 300ms;
    o.idleTimeout = 400ms;
    o.sendTimeout = 300ms;
    o.serverLockTimeout = 200ms;
    o.settingsLockTimeout = 200ms;
    o.listenRetry = 200ms;
    return o;
}

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        model_.app.model = model_.model.get();
        model_.app.paramTree = model_.tree.get();
    }
    void startServer(const char* allowed = "127.0.0.1", web::ServerOptions options = shortLimits()) {
        options.anyFreePort = true;
        server_ = std::make_unique<web::HttpServer>(router_, options);
        ASSERT_TRUE(server_->start(model_.app, 0, allowed));
        port_ = server_->boundPort();
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    std::string get(const std::string& request, const char* from = "127.0.0.1") {
        return webtest::exchange(port_, request, from);
    }

    refreshtest::RefreshModel model_;
    std::shared_ptr<TestRouter> router_ = std::make_shared<TestRouter>();
    std::unique_ptr<web::HttpServer> server_;
    int port_ = 0;
};

TEST_F(HttpServerTest, PlainRequestsAreRoutedOnceAndClosed) {
    startServer();
    EXPECT_EQ(get("GET /hello HTTP/1.0\r\n\r\n"), kEchoHead + "/hello");
    EXPECT_EQ(get("post /json-1/ HTTP/1.0\r\n\r\n{}"), kEchoHead + "/json-1/");
    {
        Client c(port_);
        for (char ch : std::string("GET /slow HTTP/1.0\r\n\r\n")) c.send(std::string(1, ch));
        EXPECT_EQ(c.readAll(), kEchoHead + "/slow");
    }
    {
        Client c(port_);  // lines ended by LF alone: the half-close ends the head
        c.send("GET /lf HTTP/1.0\n\n");
        c.halfClose();
        EXPECT_EQ(c.readAll(), kEchoHead + "/lf");
    }
    Client two(port_);
    two.send("GE");
    two.halfClose();
    EXPECT_TRUE(two.closedWithin(5s));
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/hello", "/json-1/", "/slow", "/lf"}));
}

const std::string kBadRequest = "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                                "The request is refused: ";

// HEAD is GET without the body; every other method is answered before any
// route: 405 with Allow for those of HTTP that no route takes, 501 for others.
TEST_F(HttpServerTest, MethodsOtherThanGetAndPostAreAnswered) {
    startServer();
    const std::string notAllowed =
        "HTTP/1.0 405 METHOD NOT ALLOWED\r\nAllow: GET, HEAD, POST\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "\r\nThis server answers GET, HEAD and POST only.";
    const std::string notImplemented =
        "HTTP/1.0 501 NOT IMPLEMENTED\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
        "This server does not know this method: it answers GET, HEAD and POST.";
    const std::pair<std::string, std::string> cases[] = {
        {"HEAD /hello HTTP/1.0\r\n\r\n", kEchoHead},
        {"head /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kEchoHead},
        {"PUT / HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", notAllowed},
        {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", notAllowed},
        {"DELETE /x HTTP/1.0\r\n\r\n", notAllowed},
        {"TRACE / HTTP/1.0\r\n\r\n", notAllowed},
        {"CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n", notAllowed},
        {"PATCH / HTTP/1.0\r\n\r\n", notAllowed},
        {"GETX / HTTP/1.0\r\n\r\n", notImplemented},
        {"GET/ HTTP/1.0\r\n\r\n", notImplemented},
        {"BREW /pot HTTP/1.0\r\n\r\n", notImplemented},
        // A refusal of HEAD is its head alone.
        {"HEAD / HTTP/1.1\r\n\r\n", kBadRequest.substr(0, kBadRequest.find("The request"))},
    };
    for (const auto& [request, reply] : cases) EXPECT_EQ(get(request), reply) << request;
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/hello", "/hello"}));
}

// A head that a proxy in front could end or read otherwise than this server
// gets 400 naming the fault, and reaches no route.
TEST_F(HttpServerTest, AmbiguousFramingIsRefusedBeforeAnyRoute) {
    startServer();
    const std::string get11 = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string fault;
    };
    const Case cases[] = {
        {"two different Content-Length values", get11 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         "two different Content-Length values."},
        {"a list of two lengths", get11 + "Content-Length: 5, 6\r\n\r\nhello!", "two different Content-Length values."},
        {"Content-Length with Transfer-Encoding",
         get11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "Content-Length together with Transfer-Encoding."},
        {"a negative length", get11 + "Content-Length: -1\r\n\r\n", "Content-Length is not a count of bytes (1 to 18 digits)."},
        {"a 23-digit length", get11 + "Content-Length: 12345678901234567890123\r\n\r\n",
         "Content-Length is not a count of bytes (1 to 18 digits)."},
        {"an empty length", get11 + "Content-Length:\r\n\r\n", "Content-Length is not a count of bytes (1 to 18 digits)."},
        {"a length with a sign", get11 + "Content-Length: +5\r\n\r\n", "Content-Length is not a count of bytes (1 to 18 digits)."},
        {"whitespace before a colon", "GET /x HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n",
         "whitespace in a header name or before its colon."},
        {"a tab before a colon", get11 + "Content-Length\t: 0\r\n\r\n", "whitespace in a header name or before its colon."},
        {"an obs-fold line", get11 + "X-Note: a\r\n b\r\n\r\n", "a header line begins with whitespace (a folded line)."},
        {"whitespace before the first header", "GET /x HTTP/1.0\r\n\tHost: 127.0.0.1\r\n\r\n",
         "a header line begins with whitespace (a folded line)."},
        {"a bare CR ending the head", "GET /a?b=1\r\r", "a CR in the head that does not end a line with LF."},
        {"a bare CR inside a line", "GET /x HTTP/1.0\r\nX-Note: a\rb\r\n\r\n",
         "a CR in the head that does not end a line with LF."},
        {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 without Host."},
        {"two Host lines", get11 + "Host: 127.0.0.1\r\n\r\n", "more than one Host."},
        {"no target", "GET\r\n\r\n", "the request line is not a method, a target and a version."},
        {"an absolute address without a host", "GET http:///x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "the absolute address names no host."},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.head), kBadRequest + c.fault) << c.name;
    EXPECT_TRUE(router_->paths().empty());

    // What two readers read alike passes.
    const std::string passing[] = {
        get11 + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        get11 + "Content-Length: 5, 005\r\n\r\nhello",
        get11 + "Content-Length: 000000000000000000000000000000\r\n\r\n",
        get11 + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        get11 + "X-Note: a b : c\r\n\r\n",
        "GET /x HTTP/1.0\r\n\r\n",
        "GET /x\r\n\r\n",
    };
    for (const std::string& head : passing) EXPECT_EQ(get(head), kEchoHead + "/x") << head;
}

// An absolute-form target is taken as its path when it names this machine, as Host is.
TEST_F(HttpServerTest, AnAbsoluteTargetNamingThisServerIsItsPath) {
    startServer();
    const std::string port = std::to_string(port_);
    const std::string host = "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    EXPECT_EQ(get("GET http://127.0.0.1:" + port + "/path?q=1 HTTP/1.1" + host), kEchoHead + "/path?q=1");
    EXPECT_EQ(get("GET HTTP://LOCALHOST:" + port + "/a HTTP/1.1" + host), kEchoHead + "/a");
    EXPECT_EQ(get("GET http://[::1]:" + port + " HTTP/1.1" + host), kEchoHead + "/");
    EXPECT_EQ(get("GET http://127.0.0.1?x HTTP/1.1" + host), kEchoHead + "/?x");
    EXPECT_EQ(get("GET http://127.0.0.1/b HTTP/1.0\r\n\r\n"), kEchoHead + "/b");
    const std::string misdirected = "HTTP/1.0 421 MISDIRECTED REQUEST\r\n";
    for (const char* target : {"http://evil.example/a", "http://127.0.0.1.evil.example/a",
                                      "http://user@127.0.0.1/a", "http://127.0.0.1:99999/a"}) {
        EXPECT_EQ(get("GET "s + target + " HTTP/1.1" + host).substr(0, misdirected.size()), misdirected) << target;
    }
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/path?q=1", "/a", "/", "/?x", "/b"}));
}

TEST_F(HttpServerTest, InstancePrefix) {
    startServer();
    EXPECT_EQ(get("GET /instance1/x HTTP/1.0\r\n\r\n"), kEchoHead + "/x");
    EXPECT_EQ(get("GET /instance2/x HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(get("GET /instance99999999999/x HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(get("GET /Instance1/x HTTP/1.0\r\n\r\n"), kEchoHead + "/Instance1/x");
    EXPECT_EQ(get("GET /instance-2/x HTTP/1.0\r\n\r\n"), kEchoHead + "-2/x");
}

TEST_F(HttpServerTest, WebSocketHandshakeFramesAndControlFrames) {
    startServer();
    Client c(port_);
    const std::string head = c.upgrade();
    EXPECT_EQ(head,
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(head.size(), 171u);
    c.sendFrame(1, "/objects.js");
    EXPECT_EQ(c.readFrame(), std::make_pair(0x81, std::string("/objects.js")));
    c.sendFrame(9, "abc");
    EXPECT_EQ(c.readFrame(), std::make_pair(0x8A, std::string("abc")));
    c.sendFrame(1, "/instance1/binary/1048576");
    auto first = c.readFrame();
    std::size_t total = first.second.size() - 2;  // the status word leads the first fragment
    EXPECT_EQ(first.first, 0x02);
    EXPECT_EQ(first.second.substr(0, 2), std::string("\0\0", 2));
    for (auto f = c.readFrame(); f.first >= 0; f = c.readFrame()) {
        total += f.second.size();
        if (f.first & 0x80) break;
    }
    EXPECT_EQ(total, 1048576u);
    c.sendFrame(1, "/text/600000");
    std::size_t text = 0;
    for (auto f = c.readFrame(); f.first >= 0; f = c.readFrame()) {
        text += f.second.size();
        if (f.first & 0x80) break;
    }
    EXPECT_EQ(text, 600000u);
    c.sendFrame(8, "\x03\xE8");
    EXPECT_EQ(c.read(4), std::string("\x88\x02\x03\xE8", 4));
    EXPECT_TRUE(c.closedWithin(5s));
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/objects.js", "/binary/1048576", "/text/600000"}));
}

// The framing table against the server: each case on a connection of its own,
// whose replies are the test router's echoes.
TEST_F(HttpServerTest, FramingTableOverRawSockets) {
    startServer();
    for (const webtest::FrameCase& c : webtest::frameCases()) {
        Client client(port_);
        const std::string head = client.upgrade(c.deflate ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "");
        ASSERT_EQ(head.find("permessage-deflate") != std::string::npos, c.deflate) << c.name;
        client.send(c.frames);
        for (const webtest::FrameReaction& r : c.reactions) {
            if (!r.message) {
                EXPECT_EQ(client.read(r.bytes.size()), r.bytes) << c.name;
                continue;
            }
            auto [first, payload] = client.readFrame();
            if (first == 0xC1) {
                payload = webtest::rawInflate(payload);
            } else {
                EXPECT_EQ(first, 0x81) << c.name;
            }
            EXPECT_EQ(payload, r.bytes) << c.name;
        }
        if (c.ends) {
            EXPECT_EQ(client.readAll(2s), "") << c.name;
            EXPECT_TRUE(client.eof) << c.name;
        } else {
            client.sendFrame(1, "/still");
            EXPECT_EQ(client.readFrame(), std::make_pair(0x81, std::string("/still"))) << c.name;
        }
    }
}

namespace {

// One compressed text message, a frame for each piece.
std::string compressedFragments(const std::vector<std::string>& pieces) {
    std::string frames;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const uint8_t first = (i + 1 == pieces.size() ? 0x80 : 0x00) | (i == 0 ? 0x41 : 0x00);
        frames += webtest::clientFrameWith(first, pieces[i]);
    }
    return frames;
}

// A deflate bomb of about `size` compressed bytes: one MiB of zeros
// compressed with a sync flush, repeated; each copy inflates to another MiB.
std::string deflateBomb(std::size_t size) {
    const std::string segment =
        deflatedPieces(std::string(1 << 20, '\0'), 1 << 20)[0] + std::string("\0\0\xFF\xFF", 4);
    std::string bomb;
    while (bomb.size() + segment.size() <= size) bomb += segment;
    return bomb;
}

}  // namespace

// A compressed message's limit is its size after inflating, 32,768 bytes; its
// compressed bytes have a bound of their own (256 KiB), which 1-byte
// fragments of the largest message fit in (7 bytes each, 229,376 in all).
// Deflate bombs end with 1009.
TEST_F(HttpServerTest, CompressedMessagesAreLimitedByTheirInflatedSize) {
    startServer();
    const std::string tooBig = webtest::closeFrame(1009);
    const std::string large = "/" + std::string(32767, 'b');
    struct Case {
        const char* name;
        std::string frames;
        std::string echo;  // empty: closed with 1009
    };
    const Case cases[] = {
        {"a 4,700-byte text in 1-byte fragments", compressedFragments(deflatedPieces(large.substr(0, 4700), 1)),
         large.substr(0, 4700)},
        {"a 32,768-byte text in 1-byte fragments", compressedFragments(deflatedPieces(large, 1)), large},
        {"a 32,769-byte text in 1-byte fragments", compressedFragments(deflatedPieces(large + "b", 1)), ""},
        {"a 32,769-byte text in one frame", compressedFragments(deflatedPieces(large + "b", 40000)), ""},
        {"a bomb just within the compressed bound", webtest::clientFrameWith(0xC1, deflateBomb(262144)), ""},
        {"a bomb in fragments of 1000 bytes", compressedFragments(deflatedPieces(std::string(8 << 20, 'z'), 1000)),
         ""},
        {"a bomb over the compressed bound",
         webtest::clientFrameWith(0xC1, deflateBomb(262144) + deflateBomb(4096)), ""},
    };
    for (const Case& c : cases) {
        Client client(port_);
        ASSERT_NE(client.upgrade("Sec-WebSocket-Extensions: permessage-deflate\r\n").find("permessage-deflate"),
                  std::string::npos);
        const auto start = std::chrono::steady_clock::now();
        client.send(c.frames);
        if (c.echo.empty()) {
            EXPECT_EQ(client.read(tooBig.size()), tooBig) << c.name;
            std::printf("%s (%zu bytes on the wire): 1009 after %.1f ms\n", c.name, c.frames.size(),
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            continue;
        }
        auto [first, payload] = client.readFrame();
        if (first == 0xC1) payload = webtest::rawInflate(payload);
        EXPECT_TRUE(payload == c.echo) << c.name << ": " << payload.size() << " bytes came back";
        client.sendFrame(1, "/still");
        EXPECT_EQ(client.readFrame(), std::make_pair(0x81, std::string("/still"))) << c.name;
    }
}

// Heads that ask for an upgrade and are not a whole one get 400 (426 for
// another version) and route nothing; the name of the key inside a value is
// no ask; a browser's head is upgraded.
TEST_F(HttpServerTest, OnlyWholeUpgradesAreUpgraded) {
    startServer();
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string lines = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string badRequest = "HTTP/1.1 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string reply;
    };
    const Case refused[] = {
        {"no Upgrade", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" + version + key + "\r\n",
         badRequest + "No WebSocket upgrade: there is no Upgrade: websocket."},
        {"no Connection", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" + version + key + "\r\n",
         badRequest + "No WebSocket upgrade: there is no Connection: Upgrade."},
        {"version 8", "GET / HTTP/1.1\r\n" + lines + "Sec-WebSocket-Version: 8\r\n" + key + "\r\n",
         "HTTP/1.1 426 UPGRADE REQUIRED\r\nSec-WebSocket-Version: 13\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
         "This server speaks WebSocket version 13 only."},
        {"no version", "GET / HTTP/1.1\r\n" + lines + key + "\r\n",
         badRequest + "No WebSocket upgrade: there is no Sec-WebSocket-Version."},
        {"a 3-character key", "GET / HTTP/1.1\r\n" + lines + version + "Sec-WebSocket-Key: abc\r\n\r\n",
         badRequest + "No WebSocket upgrade: Sec-WebSocket-Key is not the Base64 of 16 bytes."},
        {"POST", "POST /json HTTP/1.1\r\n" + lines + version + key + "\r\n{}",
         badRequest + "No WebSocket upgrade: the method is not GET."},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n" + lines + version + key + "\r\n",
         badRequest + "No WebSocket upgrade: the request is not HTTP/1.1 or later."},
    };
    for (const Case& c : refused) EXPECT_EQ(get(c.head), c.reply) << c.name;
    EXPECT_TRUE(router_->paths().empty());
    // The key's name in a value: a plain request, routed and closed.
    EXPECT_EQ(get("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: " + key + "\r\n"), kEchoHead + "/plain");
    // Chromium's head, as it sends it.
    Client browser(port_);
    browser.send("GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nPragma: no-cache\r\n"
                 "Cache-Control: no-cache\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\n"
                 "Origin: http://127.0.0.1\r\nSec-WebSocket-Version: 13\r\nAccept-Encoding: gzip, deflate, br\r\n"
                 "Accept-Language: en-US,en;q=0.9\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
                 "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = browser.read(1);
        if (byte.empty()) break;
        head += byte;
    }
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Web Socket Protocol Handshake");
    EXPECT_NE(head.find("Sec-WebSocket-Accept: C/0nmHhBztSRGR1CwL6Tf4ZjwpY=\r\n"), std::string::npos) << head;
    browser.sendFrame(1, "/after");
    EXPECT_EQ(browser.readFrame(), std::make_pair(0x81, std::string("/after")));
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/plain", "/after"}));
}

// Clients whose messages are over the limit send all of them, slowly as a
// slow uplink does, and then read their 1009 close: what comes after the
// close is read and dropped, not reset. Twelve lingering at once hold no
// worker: a plain request is served meanwhile.
TEST_F(HttpServerTest, ClientsSendingPastTheCloseStillReadIt) {
    startServer();
    const std::string message = webtest::clientFrame(1, std::string(40 * 1024, 'm'));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_EQ(clients.back()->upgrade().substr(0, 12), "HTTP/1.1 101") << i;
    }
    std::vector<int> failedSends(clients.size(), 0);
    for (std::size_t at = 0; at < message.size(); at += 2048) {
        for (std::size_t i = 0; i < clients.size(); ++i) failedSends[i] += !clients[i]->send(message.substr(at, 2048));
        if (at == 8 * 2048) {
            EXPECT_EQ(get("GET /plain HTTP/1.0\r\n\r\n"), kEchoHead + "/plain");
        }
        std::this_thread::sleep_for(15ms);  // at least 300 ms in all
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(failedSends[i], 0) << i;
        EXPECT_EQ(clients[i]->read(4), webtest::closeFrame(1009)) << i;
        EXPECT_TRUE(clients[i]->closedWithin(5s)) << i;
    }
    EXPECT_EQ(router_->paths(), std::vector<std::string>{"/plain"});
}

// Lingering is bounded: a client that floods after the close, and one that
// trickles, are both ended (their sends fail) with no help from the client.
TEST_F(HttpServerTest, LingeringEndsAtItsLimits) {
    startServer();
    Client flood(port_), trickle(port_);
    for (Client* c : {&flood, &trickle}) {
        ASSERT_EQ(c->upgrade().substr(0, 12), "HTTP/1.1 101");
        c->send(webtest::clientFrame(1, "", true, 64, 40 * 1024));
        EXPECT_EQ(c->read(4), webtest::closeFrame(1009));
    }
    const std::string chunk(65536, 'f');
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool floodEnded = false, trickleEnded = false;
    while ((!floodEnded || !trickleEnded) && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16 && !floodEnded; ++i) floodEnded = !flood.send(chunk);
        if (!trickleEnded) trickleEnded = !trickle.send("t");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(floodEnded);
    EXPECT_TRUE(trickleEnded);
}

TEST_F(HttpServerTest, ForeignOriginsAreRefusedTheUpgrade) {
    startServer();
    // The reply names what did not match.
    const std::string forbidden =
        "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL! ";
    {
        Client c(port_);
        const std::string head = c.upgrade("Origin: http://evil.example\r\n");
        EXPECT_EQ(head + c.readAll(), forbidden + "Origin http://evil.example is not this server (Host 127.0.0.1).");
    }
    {
        Client c(port_);
        c.send("GET FAKEWEBSOCKET HTTP/1.0\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n");
        EXPECT_EQ(c.readAll(), forbidden + "Sec-Fetch-Site is cross-site.");
    }
    Client same(port_);
    EXPECT_EQ(same.upgrade("Origin: http://127.0.0.1\r\n").substr(0, 12), "HTTP/1.1 101");
    EXPECT_TRUE(router_->paths().empty());
}

TEST_F(HttpServerTest, TestModeReadsFourteenByteMessagesAndAnswersRaw) {
    startServer();
    Client c(port_);
    c.send("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n");
    c.send(std::string("\x88\x05", 2) + "KKKK" + "/update1");
    EXPECT_EQ(c.read(8), "/update1");
    c.send(webtest::clientFrame(1, "/json-1/"));
    EXPECT_EQ(c.read(8), "/json-1/");
    c.send("\x81\x80" "ab");
    c.halfClose();
    EXPECT_EQ(c.readAll(), std::string("\x88\x00", 2));
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/update1", "/json-1/"}));
}

TEST_F(HttpServerTest, RefusedClientsGetTheDeniedPageNamingTheirAddress) {
    startServer("127.0.0.1");
    const std::string page = get("GET / HTTP/1.0\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(page,
              "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
              "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n<HTML><TITLE>Error</TITLE><BODY><H1>Access "
              "denied.</H1>Your IP address is not whitelisted. Please add your IP address using the following "
              "format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only from "
              "localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> Subnet(anything "
              "that starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> <TT>172.22.16.*</TT> "
              "Alternative notation<BR/><TT>127.0.0.1 192.168/16 203.0.113.7</TT> Example of a complete "
              "whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the settings here.<BR/><BR/>The list "
              "is the setting \"Whitelist\" (4121), group \"Web interface\" on the page <TT>/st</TT>, set from a "
              "machine the list admits; or, with the program stopped, <TT>seed-settings --set 4121=\"127.0.0.1 "
              "127.0.0.2\"</TT> with the entries the list holds already.<BR/><BR/><b>Your "
              "IP address is: 127.0.0.2</b><BR/></BODY></HTML>\r\n\r\n");
    EXPECT_EQ(get("GET /local HTTP/1.0\r\n\r\n"), kEchoHead + "/local");
    EXPECT_TRUE(router_->paths() == std::vector<std::string>{"/local"});
}

TEST_F(HttpServerTest, TheAllowedAddressParameterGovernsTheNextConnection) {
    startServer("127.0.0.1");
    Param& white = model_.param(4121);
    const int before = webtest::openDescriptors();
    Client waiting(port_, "127.0.0.2");
    // Accepted under the old list: the server holds its end before the list changes.
    ASSERT_TRUE(apptest::eventually([&] { return webtest::openDescriptors() == before + 2; }));
    for (const char* text : {"127.0.0.2", "127.0.0.0/8", "127.0.0.*"}) {
        ASSERT_EQ(white.setValueText(0, text), SetResult::Changed) << text;
        EXPECT_EQ(get("GET /in HTTP/1.0\r\n\r\n", "127.0.0.2"), kEchoHead + "/in") << text;
    }
    waiting.send("GET /waiting HTTP/1.0\r\n\r\n");
    EXPECT_NE(waiting.readAll().find("Your IP address is: 127.0.0.2"), std::string::npos);
    white.setValueText(0, "127.0.0.2/33");
    EXPECT_NE(get("GET /out HTTP/1.0\r\n\r\n", "127.0.0.2").find("403 FORBIDDEN"), std::string::npos);
    EXPECT_TRUE(apptest::eventually(
        [&] { return model_.log.anyContains("Allowed addresses: dropped malformed entries: 127.0.0.2/33"); }));
}

TEST_F(HttpServerTest, HeldLocksGetServiceUnavailableUnrouted) {
    web::ServerOptions o = shortLimits();
    o.idleTimeout = 10s;
    startServer("127.0.0.1", o);
    Client holder(port_);
    holder.send("GET /hold/1500 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(apptest::eventually([&] { return router_->routed.load() == 1; }));
    EXPECT_EQ(get("GET /plain HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\n\r\nServer busy");
    Client ws(port_);
    ws.upgrade();
    ws.sendFrame(1, "/framed");
    EXPECT_EQ(ws.read(4), std::string("\x82\x02\x01\xF7", 4));
    EXPECT_EQ(holder.readAll(), kEchoHead + "held");
    ws.sendFrame(1, "/after");  // still open, and routed now
    EXPECT_EQ(ws.readFrame(), std::make_pair(0x81, std::string("/after")));
    EXPECT_EQ(router_->paths(), (std::vector<std::string>{"/hold/1500", "/after"}));
}

TEST_F(HttpServerTest, AThrowingRouteIsReportedAndTheWorkerServesAgain) {
    startServer();
    for (int i = 0; i < 3; ++i) {
        LastError::clear();
        Client c(port_);
        c.send("GET /throw HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(c.closedWithin(5s)) << i;
        const LastError::Snapshot e = LastError::read();
        EXPECT_EQ(e.code, LastError::Fatal) << i;
        EXPECT_TRUE(e.fatal) << i;
        EXPECT_NE(std::string(e.text).find("HTTP Worker"), std::string::npos) << e.text;
        EXPECT_EQ(get("GET /again HTTP/1.0\r\n\r\n"), kEchoHead + "/again") << i;
    }
}

// The listener fails an allocation while it reads the allowed addresses for a
// new client: one report, and it ends, letting go of its port and of the
// connections it watched between their messages; stop ends the rest.
TEST_F(HttpServerTest, AListenerFaultIsReportedOnceAndTheListenerEnds) {
    const int before = webtest::openDescriptors();
    web::ServerOptions options = shortLimits();
    options.idleTimeout = 10s;
    startServer("127.0.0.1", options);
    // Longer than a short string's inline room, so that reading it allocates.
    ASSERT_EQ(model_.param(4121).setValueText(0, "127.0.0.1 127.0.0.2 127.0.0.3"), SetResult::Changed);
    Client held(port_);
    held.upgrade();
    ASSERT_TRUE(apptest::eventually([] { return apptest::threadsNamed("HTTP Server") == 1; }));
    LastError::clear();
    testing::internal::CaptureStderr();
    {
        testsupport::NamedThreadAllocationFailure failure("HTTP Server");
        Client victim(port_);
        EXPECT_TRUE(apptest::noThreadNamed("HTTP Server"));
        EXPECT_TRUE(failure.fired());
        EXPECT_TRUE(victim.endedWithin(5s));  // left waiting at the listener: reset
    }
    const std::string reports = testing::internal::GetCapturedStderr();
    const std::string head = "HTTP Server\n(C++ exception: std::bad_alloc)";
    EXPECT_NE(reports.find(head), std::string::npos) << reports;
    EXPECT_EQ(reports.find(head), reports.rfind(head)) << reports;
    const LastError::Snapshot e = LastError::read();
    EXPECT_EQ(e.code, LastError::Fatal);
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(std::string(e.text).rfind("HTTP Server\n", 0), 0u) << e.text;

    EXPECT_FALSE(Client(port_).connected);
    EXPECT_TRUE(held.closedWithin(5s));
    const auto begin = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // not the 10 s idle limit
    EXPECT_TRUE(held.closedWithin(5s));
    held.close();
    server_.reset();
    EXPECT_EQ(webtest::openDescriptors(), before);
}

TEST_F(HttpServerTest, TimeLimits) {
    startServer();
    Client silent(port_);
    Client partial(port_);
    partial.send("GET /partial HTTP/1.0\r\n");
    Client idle(port_);
    idle.upgrade();
    EXPECT_TRUE(silent.closedWithin(5s));
    EXPECT_EQ(partial.readAll(5s), "");
    EXPECT_EQ(idle.readAll(5s), std::string("\x88\x00", 2));
    Client halfFrame(port_);
    halfFrame.upgrade();
    halfFrame.send(webtest::clientFrame(1, "/never").substr(0, 5));
    EXPECT_EQ(halfFrame.readAll(5s), std::string("\x88\x00", 2));
}

// What this machine's TCP buffers hold of a reply the client does not read:
// the server's send buffer at its largest and the client's receive buffer as
// it starts (it grows only as the client reads).
std::size_t unreadReplyRoom() {
    std::size_t least = 0, initial = 0, most = 0;
    std::ifstream sendLimits("/proc/sys/net/ipv4/tcp_wmem");
    sendLimits >> least >> initial >> most;
    const std::size_t send = most;
    std::ifstream receiveLimits("/proc/sys/net/ipv4/tcp_rmem");
    receiveLimits >> least >> initial >> most;
    const std::size_t room = send + initial;
    return room > 0 ? room : std::size_t(8) << 20;
}

// A client that does not read a large reply is dropped after the send limit;
// another request meanwhile is served, the reply going out with the locks let go.
TEST_F(HttpServerTest, AClientNotReadingIsDroppedAndOthersAreServed) {
    web::ServerOptions o = shortLimits();
    o.serverLockTimeout = 3s;
    startServer("127.0.0.1", o);
    const int before = webtest::openDescriptors();
    Client stuck(port_);
    stuck.upgrade();
    const std::size_t size = 2 * unreadReplyRoom() + (1u << 20);  // more than the socket buffers hold
    const std::string path = "/binary/" + std::to_string(size);
    stuck.sendFrame(1, path);
    ASSERT_TRUE(apptest::eventually([&] { return router_->routed.load() == 1; }));
    EXPECT_EQ(get("GET /other HTTP/1.0\r\n\r\n"), kEchoHead + "/other");
    // Past the send limit the server lets go of the stuck client: only the test's own end stays open.
    EXPECT_TRUE(apptest::eventually([&] { return webtest::openDescriptors() == before + 1; }));
    const std::string got = stuck.readAll(10s);
    EXPECT_TRUE(stuck.eof);
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(router_->paths() == (std::vector<std::string>{path, "/other"}));
}

TEST_F(HttpServerTest, SlowClientsCannotHoldEveryWorker) {
    web::ServerOptions o = shortLimits();
    o.headTimeout = 20s;
    o.idleTimeout = 20s;
    o.frameTimeout = 20s;
    startServer("127.0.0.1", o);
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 10; ++i) {
        slow.push_back(std::make_unique<Client>(port_));
        slow.back()->upgrade();
    }
    // Five more with heads that never end: fifteen connections, within the 32 one address may hold.
    for (int i = 0; i < 5; ++i) {
        slow.push_back(std::make_unique<Client>(port_));
        slow.back()->send("GET /slow");
    }
    EXPECT_EQ(get("GET /new HTTP/1.0\r\n\r\n"), kEchoHead + "/new");
    // No WebSocket was closed to make room: each is still served.
    for (int i = 0; i < 10; ++i) {
        slow[i]->sendFrame(1, "/ws" + std::to_string(i));
        EXPECT_EQ(slow[i]->readFrame(), std::make_pair(0x81, "/ws" + std::to_string(i))) << i;
    }
}

TEST_F(HttpServerTest, StopEndsEveryConnectionAtOnceAndLeavesNoDescriptor) {
    const int before = webtest::openDescriptors();
    {
        web::ServerOptions o;  // the default limits
        startServer("127.0.0.1", o);
        Client silent(port_);
        Client partial(port_);
        partial.send("GET /p");
        Client idle(port_);
        idle.upgrade();
        Client stuck(port_);
        ASSERT_TRUE(stuck.connected);
        stuck.smallReceiveBuffer();
        stuck.send("GET /text/1048576 HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(apptest::eventually([&] { return router_->routed.load() == 1; }));
        std::this_thread::sleep_for(100ms);
        const auto begin = std::chrono::steady_clock::now();
        server_->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // not the 10 s limits
        EXPECT_TRUE(silent.closedWithin(5s));
        EXPECT_TRUE(idle.closedWithin(5s));
        server_.reset();
    }
    EXPECT_EQ(webtest::openDescriptors(), before);
    EXPECT_TRUE(apptest::noThreadNamed("HTTP Worker"));
    EXPECT_TRUE(apptest::noThreadNamed("HTTP Server"));
}

TEST_F(HttpServerTest, DescriptorsStayFlatOverManyConnections) {
    startServer("127.0.0.1");
    auto round = [&](int i) {
        switch (i % 6) {
            case 0: get("GET /x HTTP/1.0\r\n\r\n"); break;
            case 1: get("GET /x HTTP/1.0\r\n\r\n", "127.0.0.2"); break;
            case 2: {
                Client c(port_);
                c.upgrade();
                c.sendFrame(8, "");
                c.readAll();
                break;
            }
            case 3: {
                Client c(port_);
                c.upgrade();
                break;  // closed by the client
            }
            case 4: {
                Client c(port_);
                c.send("GET /reset HTTP/1.0\r\n");
                c.resetOnClose();
                break;
            }
            default: {
                Client c(port_);
                c.send("GET /instance1/x HTTP/1.0\r\n\r\n");
                c.readAll();
            }
        }
    };
    for (int i = 0; i < 60; ++i) round(i);
    // Lets the server close what the rounds left, which it says nowhere: a count
    // taken sooner is higher, so the check at the end proves less, and never fails for it.
    std::this_thread::sleep_for(500ms);
    const int settled = webtest::openDescriptors();
    for (int i = 0; i < 1000; ++i) round(i);
    {
        // Time-outs: silent clients, partial heads and idle WebSockets
        // beyond the ten workers.
        std::vector<std::unique_ptr<Client>> waiting;
        for (int i = 0; i < 12; ++i) {
            waiting.push_back(std::make_unique<Client>(port_));
            waiting.back()->upgrade();
        }
        for (int i = 0; i < 12; ++i) {
            waiting.push_back(std::make_unique<Client>(port_));
            if (i % 2) waiting.back()->send("GET /partial");
        }
        for (auto& c : waiting) c->readAll(3s);
    }
    EXPECT_TRUE(apptest::eventually([&] { return webtest::openDescriptors() <= settled; }, 5s))
        << webtest::openDescriptors() << " against " << settled;
}

// A server whose port is taken keeps trying without keeping a socket per try.
TEST_F(HttpServerTest, ListenRetriesLeaveNoDescriptor) {
    startServer();
    const int before = webtest::openDescriptors();
    web::HttpServer second(router_, shortLimits());  // retries every 200 ms
    EXPECT_FALSE(second.start(model_.app, port_, "127.0.0.1"));
    // Proves an absence: several retries, 200 ms apart, pass and none keeps a socket.
    std::this_thread::sleep_for(1500ms);
    // The second server's own wake descriptor is the one more.
    EXPECT_EQ(webtest::openDescriptors(), before + 1);
    second.stop();
    EXPECT_EQ(webtest::openDescriptors(), before);
}

TEST_F(HttpServerTest, PortsThatCannotBeListenedOn) {
    // The port is let go and taken again: no other process may take it between.
    testsupport::PrivateNetwork network;
    if (!network.failure().empty()) GTEST_SKIP() << network.failure();
    web::ServerOptions any = shortLimits();
    any.anyFreePort = true;
    web::HttpServer first(router_, any);
    ASSERT_TRUE(first.start(model_.app, 0, "127.0.0.1"));
    const int port = first.boundPort();
    web::HttpServer second(router_, shortLimits());
    EXPECT_FALSE(second.start(model_.app, port, "127.0.0.1"));
    first.stop();
    // The second keeps trying and takes the port once it is free.
    EXPECT_TRUE(apptest::eventually([&] { return second.boundPort() == port; }));
    second.stop();
    for (int bad : {65536, 99999}) {
        web::HttpServer s(router_, shortLimits());
        EXPECT_FALSE(s.start(model_.app, bad, "127.0.0.1"));
        s.stop();
        EXPECT_TRUE(apptest::eventually(
            [&] { return model_.log.anyContains("Web server port " + std::to_string(bad) + " is out of range"); }));
    }
    web::HttpServer zero(router_, shortLimits());
    EXPECT_FALSE(zero.start(model_.app, 0, "127.0.0.1"));
    EXPECT_TRUE(apptest::eventually([] { return apptest::threadsNamed("HTTP Worker") == 10; }));
    zero.stop();
    EXPECT_TRUE(apptest::eventually([&] { return model_.log.anyContains("Web server cannot listen on port"); }));
}

// curl as the client: the exact 101 head, and the denied page from another loopback address.
TEST_F(HttpServerTest, Curl) {
    startServer("127.0.0.1");
    const std::string url = " http://127.0.0.1:" + std::to_string(port_) + "/";
    const std::string head = webtest::commandOutput("curl -sS -i --http1.1 -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                 "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                                 "--max-time 2" + url + " 2>/dev/null");
    // The head, then the close frame of the short idle limit.
    EXPECT_EQ(head,
              "HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: application/json\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x88\x00"s);
    EXPECT_EQ(head.size(), 171u + 2);
    const std::string page = webtest::commandOutput("curl -sS --interface 127.0.0.2 --max-time 2" + url + "x");
    EXPECT_NE(page.find("<b>Your IP address is: 127.0.0.2</b><BR/></BODY></HTML>"), std::string::npos) << page;
    EXPECT_EQ(webtest::commandOutput("curl -sS --max-time 2" + url + "echo"), "/echo");
}

// A reply still queued when the connection ends survives a request body that
// the server never read: closing with unread input would reset the connection.
TEST_F(HttpServerTest, UnreadRequestBodiesDoNotResetTheReply) {
    web::ServerOptions o = shortLimits();
    o.sendTimeout = 5s;
    startServer("127.0.0.1", o);
    Client c(port_);
    c.send("POST /text/8000000 HTTP/1.0\r\n\r\n" + std::string(50000, 'b'));
    // Not a wait for an event: the reply is left unread for a while, so that the
    // server ends the connection over the unread body, the order that would reset it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.readAll().size(), kEchoHead.size() + 8000000);
}

// A refused client that sends nothing still gets its page once the head's time is up.
TEST_F(HttpServerTest, ASilentRefusedClientGetsThePage) {
    startServer("127.0.0.1");
    Client silent(port_, "127.0.0.2");
    const std::string page = silent.readAll(3s);
    EXPECT_NE(page.find("<b>Your IP address is: 127.0.0.2</b>"), std::string::npos) << page;
    EXPECT_TRUE(silent.eof);
}

}  // namespace
