// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/RequestIntake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/web/support/FrameCases.h"
#include "tests/web/support/FrameTurns.h"
#include "tests/web/support/ScriptedSource.h"
#include "web/server/MessageDeflate.h"
#include "web/server/WebSocketFrames.h"

namespace {

using web::FrameOutcome;
using web::HttpRequestState;
using webtest::clientFrame;
using webtest::ScriptedSource;

// One receive buffer of the size the server uses, kept on the heap so that a test's stack stays
// small. It must outlive the HttpRequestState used with it, because state.path is read out of it
// after the parsing calls.
struct Buffer {
    // new char[] leaves the bytes uninitialized. A test that reads the buffer as a C string
    // therefore relies on a NUL written by receiveRequest or copied in with the head.
    std::unique_ptr<char[]> bytes{new char[web::kReceiveBufferSize]};
    char* get() { return bytes.get(); }
};

// What is kept of one reception once its buffer and state are gone. The text is a copy that ends
// at the first NUL in the buffer.
struct Received {
    int received;
    bool headComplete;
    std::string text;
};

// Plays the chunks through receiveRequest, each standing for one piece of arriving data, and
// returns the outcome by value, so callers hold nothing that points into the local buffer.
Received receive(std::vector<std::string> chunks) {
    ScriptedSource source(std::move(chunks));
    Buffer buffer;
    HttpRequestState state;
    web::receiveRequest(source, buffer.get(), state);
    // The string is built without a length, so it also checks the terminator: with no NUL behind
    // the last received byte it would run on into uninitialized memory.
    return {state.received, state.headComplete, std::string(buffer.get())};
}

// A head is complete at CR LF CR LF or at CR CR, however the bytes are split over chunks. Two bare
// LF do not complete it; there the reception ends because the source has no more to give.
TEST(RequestReception, EndsOfTheHead) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool complete;
        int received;
    };
    // The counts are plain byte counts: "GET / HTTP/1.0" is 14 bytes and the four bytes of the
    // blank line make 18. In the last row 16 + 4 bytes of head and the 4 of "body" give 24, so
    // received counts what lies behind the head too.
    const Case cases[] = {
        {"in one piece", {"GET / HTTP/1.0\r\n\r\n"}, true, 18},
        {"split inside CR LF CR LF", {"GET / HTTP/1.0\r\n", "\r", "\n"}, true, 18},
        {"byte by byte", {"G", "E", "T", " ", "/", "\r", "\n", "\r", "\n"}, true, 9},
        {"CR CR", {"GET /a\r\r"}, true, 8},
        {"LF only ends with the half-close", {"GET /a\n\n"}, false, 8},
        {"bytes behind the head stay", {"POST /a HTTP/1.0\r\n\r\nbody"}, true, 24},
    };
    for (const Case& c : cases) {
        const Received r = receive(c.chunks);
        EXPECT_EQ(r.headComplete, c.complete) << c.name;
        EXPECT_EQ(r.received, c.received) << c.name;
    }
}

// 40000 bytes without a line end are offered and 32768 are taken. The buffer must have room for at
// least one byte more than that, or the terminator would be written outside it.
TEST(RequestReception, StopsAtExactly32768Bytes) {
    const Received r = receive({std::string(40000, 'a')});
    EXPECT_FALSE(r.headComplete);
    EXPECT_EQ(r.received, 32768);
    EXPECT_EQ(r.text.size(), 32768u);  // the NUL lies behind the last byte
}

TEST(RequestLine, MethodsAndPaths) {
    struct Case {
        const char* head;
        bool accepted;
        const char* path;
    };
    // In the refused rows the path is a filler that is not compared. "GE" and "POS" end inside a
    // method name, so the parser has to stop at the terminator instead of reading on.
    const Case cases[] = {
        {"GET /x HTTP/1.0\r\n\r\n", true, "/x"},
        {"get /x HTTP/1.0\r\n\r\n", true, "/x"},
        {"Get\t/x HTTP/1.0\r\n\r\n", true, "/x"},
        {"POST /json HTTP/1.0\r\n\r\n", true, "/json"},
        {"pOsT /json HTTP/1.0\r\n\r\n", true, "/json"},
        {"GET  \t /a b\r\n\r\n", true, "/a"},
        {"GET /a?b=1 HTTP/1.0\r\n\r\n", true, "/a?b=1"},
        {"GET \r\n\r\n", true, ""},
        {"GET /x", true, "/x"},
        {"HEAD /x HTTP/1.0\r\n\r\n", true, "/x"},
        {"head /x HTTP/1.0\r\n\r\n", true, "/x"},
        {"GET http://127.0.0.1:8080/p?q HTTP/1.1\r\n\r\n", true, "/p?q"},
        {"GET http://studio HTTP/1.1\r\n\r\n", true, "/"},
        {"GET http://studio?x HTTP/1.1\r\n\r\n", true, "/?x"},
        {"GET http:// HTTP/1.1\r\n\r\n", true, "/"},
        {"GET https://studio/p HTTP/1.1\r\n\r\n", true, "https://studio/p"},
        {"PUT /x HTTP/1.0\r\n\r\n", false, ""},
        {"GETX /x HTTP/1.0\r\n\r\n", false, ""},
        {"GET/ HTTP/1.0\r\n\r\n", false, ""},
        {"GE", false, ""},
        {"POS", false, ""},
    };
    for (const Case& c : cases) {
        Buffer buffer;
        HttpRequestState state;
        std::string head = c.head;
        // The head is put into the buffer without receiveRequest, so the test must leave what a
        // reception would: the bytes, the NUL behind them (hence the + 1) and the count in
        // state.received.
        std::memcpy(buffer.get(), head.c_str(), head.size() + 1);
        state.received = static_cast<int>(head.size());
        ASSERT_EQ(web::parseRequestLine(buffer.get(), state), c.accepted) << c.head;
        if (!c.accepted) continue;
        // After parseRequestLine alone the path is bounded by pathEnd, not read as a C string.
        // Reading it up to the NUL is left to the tests that have called examineRequest as well.
        EXPECT_EQ(std::string(state.path, state.pathEnd), c.path) << c.head;
        // The expectation is derived from the first letter, which works because HEAD is the one
        // accepted method in the table that starts with H.
        EXPECT_EQ(state.headOnly, c.head[0] == 'H' || c.head[0] == 'h') << c.head;
    }
}

// The result of examine() flattened into strings and flags, so that a table row can state the
// whole verdict as one text and a failure prints it readably.
struct Examined {
    std::string verdict;  // "plain", "upgrade <key>", "400 <fault>" or "426"
    std::string path;
    bool fake;
    bool foreign;
};

// Runs parseRequestLine and then examineRequest on a head placed directly in the buffer. The order
// matters: the examination works on the state that the parser filled. Key, fault and path are
// copied into strings before the buffer goes away.
Examined examine(const std::string& head) {
    Buffer buffer;
    HttpRequestState state;
    std::memcpy(buffer.get(), head.c_str(), head.size() + 1);
    state.received = static_cast<int>(head.size());
    // A request line that does not parse yields "-", which equals no verdict expected in the
    // tables, so such a case fails its comparison instead of passing as plain.
    if (!web::parseRequestLine(buffer.get(), state)) return {"-", "-", false, false};
    const web::WebSocketUpgrade upgrade = web::examineRequest(buffer.get(), state);
    using Verdict = web::WebSocketUpgrade::Verdict;
    // The last branch takes whatever is not None, Upgrade or Refused, which stands for the
    // OtherVersion verdict. A new verdict added to the enum would show up here as "426" until it
    // gets a branch of its own.
    std::string verdict = upgrade.verdict == Verdict::None      ? "plain"
                          : upgrade.verdict == Verdict::Upgrade ? "upgrade " + std::string(upgrade.key)
                          : upgrade.verdict == Verdict::Refused ? "400 " + std::string(upgrade.fault)
                                                                : "426";
    return {verdict, state.path, state.fakeWebSocket, state.foreignOrigin};
}

// Only a whole upgrade is one; a head that asks for less is refused, one that
// does not ask is plain. Header lines count, nothing inside a value or behind the head.
TEST(RequestExamination, WebSocketUpgrade) {
    // 24 characters with two padding signs, the length that 16 bytes take in Base64. A key must
    // have this form to be accepted.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string upgrade = "Upgrade: websocket\r\n", connection = "Connection: Upgrade\r\n",
                      version = "Sec-WebSocket-Version: 13\r\n", keyLine = "Sec-WebSocket-Key: " + key + "\r\n";
    // The four header lines without the blank line; each case adds the last "\r\n" itself. Most
    // cases join the pieces one by one instead, to drop or change exactly one of them.
    const std::string all = upgrade + connection + version + keyLine;
    // The expected texts are the fault wording of examineRequest with the "400 " that examine()
    // puts in front. They are compared in full, so a change of wording in the server has to be
    // made here too.
    const std::string noMethod = "400 the method is not GET", noHttp11 = "400 the request is not HTTP/1.1 or later",
                      noUpgrade = "400 there is no Upgrade: websocket",
                      noConnection = "400 there is no Connection: Upgrade",
                      badKey = "400 Sec-WebSocket-Key is not the Base64 of 16 bytes",
                      noVersion = "400 there is no Sec-WebSocket-Version";
    struct Case {
        const char* name;
        std::string head;
        std::string verdict;
    };
    // Each refused row breaks one condition, so its text shows which check spoke. "Upgraded" shows
    // that the members of Connection are compared whole, and HTTP/1.10 that the minor version is a
    // number and not one digit. The 20-character key holds 20 / 4 * 3 = 15 bytes; the one with "*"
    // has the right length, so only its character is wrong.
    const Case cases[] = {
        {"a browser's head", "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1:8099\r\nConnection: Upgrade\r\n"
         "Pragma: no-cache\r\nUpgrade: websocket\r\nOrigin: http://127.0.0.1:8099\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n",
         "upgrade AQIDBAUGBwgJCgsMDQ4PEA=="},
        {"every name and value in other letter cases",
         "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\nsec-websocket-version: 13\r\n"
         "sec-websocket-key:  " + key + " \r\n\r\n", "upgrade " + key},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n" + all + "\r\n", "upgrade " + key},
        {"HTTP/1.10", "GET / HTTP/1.10\r\n" + all + "\r\n", "upgrade " + key},
        {"no Upgrade", "GET / HTTP/1.1\r\n" + connection + version + keyLine + "\r\n", noUpgrade},
        {"Upgrade names another protocol", "GET / HTTP/1.1\r\nUpgrade: h2c\r\n" + connection + version + keyLine + "\r\n",
         noUpgrade},
        {"no Connection", "GET / HTTP/1.1\r\n" + upgrade + version + keyLine + "\r\n", noConnection},
        {"Connection without Upgrade", "GET / HTTP/1.1\r\n" + upgrade + "Connection: keep-alive, Upgraded\r\n" +
         version + keyLine + "\r\n", noConnection},
        {"version 8", "GET / HTTP/1.1\r\n" + upgrade + connection + "Sec-WebSocket-Version: 8\r\n" + keyLine + "\r\n",
         "426"},
        {"no version", "GET / HTTP/1.1\r\n" + upgrade + connection + keyLine + "\r\n", noVersion},
        {"a 3-character key", "GET / HTTP/1.1\r\n" + upgrade + connection + version + "Sec-WebSocket-Key: abc\r\n\r\n",
         badKey},
        {"a key of 15 bytes", "GET / HTTP/1.1\r\n" + upgrade + connection + version +
         "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4P\r\n\r\n", badKey},
        {"a key with a character outside Base64", "GET / HTTP/1.1\r\n" + upgrade + connection + version +
         "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4P*A==\r\n\r\n", badKey},
        {"an empty key", "GET / HTTP/1.1\r\n" + upgrade + connection + version + "Sec-WebSocket-Key:\r\n\r\n", badKey},
        {"no key", "GET / HTTP/1.1\r\n" + upgrade + connection + version + "\r\n", badKey},
        {"POST", "POST / HTTP/1.1\r\n" + all + "\r\n", noMethod},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n" + all + "\r\n", noHttp11},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n" + all + "\r\n", noHttp11},
        {"no version after the path", "GET /\r\n" + all + "\r\n", noHttp11},
        {"a version that is not one", "GET / HTTP/1.1x\r\n" + all + "\r\n", noHttp11},
        {"the key's name inside a value", "GET / HTTP/1.1\r\nX-Note: Sec-WebSocket-Key: " + key + "\r\n\r\n", "plain"},
        {"the key's name inside a longer name", "GET / HTTP/1.1\r\nX-Sec-WebSocket-Key-Old: " + key + "\r\n\r\n",
         "plain"},
        {"the key's name in the path", "GET /Sec-WebSocket-Key:x HTTP/1.1\r\n\r\n", "plain"},
        {"the upgrade behind the head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + all + "\r\n", "plain"},
        {"the upgrade behind a head ended by CR CR", "GET / HTTP/1.1\r\r\n" + all + "\r\n", "plain"},
        {"a plain request", "GET /websocket HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(examine(c.head).verdict, c.verdict) << c.name;
}

// The replies are compared byte for byte. The 400 carries the fault in its body; the 426 names the
// supported version in a Sec-WebSocket-Version header, from which a client can tell what to offer
// instead.
TEST(RequestExamination, UpgradeRefusalReplies) {
    web::WebSocketUpgrade refused;
    refused.verdict = web::WebSocketUpgrade::Verdict::Refused;
    refused.fault = "the method is not GET";
    char reply[256];
    // upgradeRefusal returns the length of what it wrote, and the comparison uses that length, not
    // a terminator. This also lets the same array serve for the second reply without leftovers of
    // the first being read.
    std::size_t n = web::upgradeRefusal(refused, reply);
    EXPECT_EQ(std::string(reply, n), "HTTP/1.1 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                                     "No WebSocket upgrade: the method is not GET.");
    web::WebSocketUpgrade other;
    other.verdict = web::WebSocketUpgrade::Verdict::OtherVersion;
    n = web::upgradeRefusal(other, reply);
    EXPECT_EQ(std::string(reply, n), "HTTP/1.1 426 UPGRADE REQUIRED\r\nSec-WebSocket-Version: 13\r\n"
                                     "Content-Type: text/html; charset=UTF-8\r\n\r\n"
                                     "This server speaks WebSocket version 13 only.");
}

// The test mode is chosen by a target that begins with FAKEWEBSOCKET in exactly this letter case
// and without a leading slash; more text may follow. The last line checks that after the
// examination the path ends at its own NUL and no longer runs on into " HTTP/1.0".
TEST(RequestExamination, TestModeAndPathCut) {
    EXPECT_TRUE(examine("GET FAKEWEBSOCKET HTTP/1.0\r\n\r\n").fake);
    EXPECT_TRUE(examine("GET FAKEWEBSOCKETmore HTTP/1.0\r\n\r\n").fake);
    EXPECT_FALSE(examine("GET /FAKEWEBSOCKET HTTP/1.0\r\n\r\n").fake);
    EXPECT_FALSE(examine("GET fakewebsocket HTTP/1.0\r\n\r\n").fake);
    EXPECT_EQ(examine("GET /objects.js HTTP/1.0\r\n\r\n").path, "/objects.js");
}

// What the intake makes of a head sent in one piece: the status line of the
// refusal it gets before any route ("" when none) and, when it is routed,
// whether Origin or Sec-Fetch-Site calls it foreign.
struct Intake {
    // Holds the first line of the reply without its CR LF, or "not parsed" when the request line
    // was not accepted after the head had passed.
    std::string refusal;
    // Meaningful only with an empty refusal. A head refused earlier reports false here even if it
    // carries a foreign Origin, because that header was not examined.
    bool foreign;
    // Lets EXPECT_EQ compare both members at once, so a row cannot match on the refusal and miss
    // the flag.
    bool operator==(const Intake&) const = default;
};

// Takes a head through reception, headRefusal, parseRequestLine and examineRequest, in that order.
// headRefusal comes before the parsing, so a head that is too long or names a foreign host is
// turned away without its path being looked at. "studio" is the machine's name in this test.
Intake intake(const std::string& head) {
    ScriptedSource source({head});
    Buffer buffer;
    HttpRequestState state;
    web::receiveRequest(source, buffer.get(), state);
    if (const char* refusal = web::headRefusal(buffer.get(), state, "studio")) {
        const std::string reply = refusal;
        // Cuts the reply at its first CR LF, so the table depends on the status line and not on
        // the headers or body of the reply.
        return {reply.substr(0, reply.find("\r\n")), false};
    }
    if (!web::parseRequestLine(buffer.get(), state)) return {"not parsed", false};
    web::examineRequest(buffer.get(), state);
    return {"", state.foreignOrigin};
}

// GoogleTest finds this function by its argument type and uses it to print both members on a
// mismatch; otherwise it would print the raw bytes of the struct.
void PrintTo(const Intake& i, std::ostream* os) { *os << "{\"" << i.refusal << "\", " << i.foreign << "}"; }

TEST(RequestExamination, CrossSiteRequests) {
    // Longer than the whole 32768-byte limit, so wherever it is put in a head, the lines behind it
    // are not received.
    const std::string pad(33000, 'a');
    const std::string misdirected = "HTTP/1.0 421 MISDIRECTED REQUEST";
    const std::string headTooLarge = "HTTP/1.0 431 REQUEST HEADER FIELDS TOO LARGE";
    const std::string uriTooLong = "HTTP/1.0 414 URI TOO LONG";
    const std::string change = "/json-1/%7B%224121%22%3A%7B%22new_value%22%3A%220.0.0.0%2F0%22%7D%7D";
    // Both signs of a foreign request. In the two long rows they lie behind the limit and cannot
    // be seen, so those heads have to be refused for their size and not passed on as having no
    // Origin.
    const std::string crossSite = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n";
    // 32768 bytes with the blank line as the last four.
    const std::string fitting = "GET / HTTP/1.0\r\nX: " + std::string(32768 - 16 - 3 - 4, 'b') + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        Intake expected;
    };
    // Scheme, host and port of Origin are held against Host: port 8081 against 8080 is already
    // foreign, and so is an Origin with no Host to compare. Sec-Fetch-Site is foreign for
    // cross-site and same-site, not for same-origin and none. The size rows differ by where the
    // limit falls: inside the request line it is 414, in a later header 431. The extra "b" makes
    // 32769 bytes, so the final LF is no longer received.
    const Case cases[] = {
        {"same host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", {"", false}},
        {"same origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
         {"", false}},
        {"the machine's name", "GET / HTTP/1.1\r\nhost: Studio\r\norigin: http://studio\r\n\r\n", {"", false}},
        {"other origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n\r\n", {"", true}},
        {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8081\r\n\r\n", {"", true}},
        {"null origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: null\r\n\r\n", {"", true}},
        {"origin without host", "GET / HTTP/1.0\r\nOrigin: http://127.0.0.1:8080\r\n\r\n", {"", true}},
        {"cross-site", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n\r\n", {"", true}},
        {"same-site", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nsec-fetch-site: Same-Site\r\n\r\n", {"", true}},
        {"same-origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n\r\n", {"", false}},
        {"typed address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: none\r\n\r\n", {"", false}},
        {"no headers at all", "GET / HTTP/1.0\r\n\r\n", {"", false}},
        // Headers behind the head are not headers.
        {"behind the head", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nOrigin: http://b\r\n", {"", false}},
        // A name that an attacker's DNS points at this machine: the browser calls it the same origin.
        {"rebinding", "GET " + change + " HTTP/1.1\r\nHost: evil.example:8099\r\nOrigin: http://evil.example:8099\r\n"
                      "Sec-Fetch-Site: same-origin\r\n\r\n", {misdirected, false}},
        {"foreign host alone", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", {misdirected, false}},
        {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {misdirected, false}},
        {"upgrade from a foreign host", "GET / HTTP/1.1\r\nHost: evil.example\r\nSec-WebSocket-Key: k\r\n\r\n",
         {misdirected, false}},
        {"test mode from a foreign host", "GET FAKEWEBSOCKET HTTP/1.0\r\nHost: evil.example\r\n\r\n",
         {misdirected, false}},
        // Origin and Sec-Fetch-Site pushed behind the limit by a long address or a long header.
        {"long address", "GET " + change + pad + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + crossSite + "\r\n",
         {uriTooLong, false}},
        {"long header", "GET " + change + " HTTP/1.1\r\nX-Pad: " + pad + "\r\n" + crossSite + "\r\n",
         {headTooLarge, false}},
        {"head at the limit", fitting, {"", false}},
        {"one byte over", fitting.substr(0, 20) + "b" + fitting.substr(20), {headTooLarge, false}},
    };
    // 16 bytes of request line with its CR LF, 3 of "X: ", 32745 times "b" and 4 of line end and
    // blank line make 32768. If this sum were off, the two rows at the limit would test some other
    // length.
    EXPECT_EQ(fitting.size(), 32768u);
    for (const Case& c : cases) EXPECT_EQ(intake(c.head), c.expected) << c.name;
}

// isOwnHostName takes the value of a Host header, port included, and the machine's name. It
// accepts IPv4 literals, bracketed IPv6 literals, localhost and the machine's name, the names in
// any letter case.
TEST(RequestExamination, HostNamesOfThisMachine) {
    // Numeric addresses are accepted without asking whether the machine has them: a name that
    // someone else can point at this machine is the danger, and an address needs no lookup. The
    // rows also touch the bounds, 255 for a part and 65535 for a port.
    const char* const accepted[] = {
        "127.0.0.1:8099", "127.0.0.1", "192.168.100.127:80", "0.0.0.0", "255.255.255.255:65535", "127.000.0.1",
        "[::1]:8099", "[::1]", "[fe80::1:2]", "[::ffff:192.0.2.1]:1", "localhost", "LOCALHOST:80", "LocalHost:8099",
        "studio", "STUDIO:8099", "localhost:0",
        // One trailing dot is the absolute form of the same name.
        "localhost.", "LOCALHOST.:8099", "studio.", "studio.:80",
    };
    // These are near misses of the accepted forms: a second trailing dot, an empty, signed or too
    // large port (65536 is one past the end), an address with three or five parts, IPv6 without
    // its brackets or with text behind them. The trailing dot is a form of names alone, so
    // "1.2.3.4." is refused.
    const char* const refused[] = {
        "evil.example:8099", "evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "",
        "studio..", "studio..:80", ".", ".:80", "..",
        "studiox", "xstudio", "studio-lan", "studio.evil example", "studio.lan/x",
        "127.0.0.1:", "127.0.0.1:abc", "127.0.0.1:65536", "127.0.0.1:123456", "127.0.0.1:80:80", "127.0.0.1: 80",
        "localhost:-1", "localhost:+80", ":8099", "256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", "0x7f.0.0.1",
        "::1", "[::1", "[::1]x", "[::1]:", "[::1]:8099:1", "[evil.example]", "[127.0.0.1]", "[]", "[fe80::1%25eth0]",
        "localhost..", ".localhost", "local host",
        // The machine's name with a domain behind it is anyone's to register.
        "studio.lan:8099", "Studio.Example.Com", "studio.a-b_c.d.", "studio.evil.example", "studio.evil.example:80",
    };
    for (const char* host : accepted) EXPECT_TRUE(web::isOwnHostName(host, "studio")) << host;
    for (const char* host : refused) EXPECT_FALSE(web::isOwnHostName(host, "studio")) << host;
    // Without a name of its own the machine has its addresses and localhost.
    EXPECT_TRUE(web::isOwnHostName("127.0.0.1", ""));
    // An unknown machine name is passed as "". It must not match an empty Host or the empty label
    // in ".lan", or a request naming no host would count as one for this machine.
    EXPECT_FALSE(web::isOwnHostName("", ""));
    EXPECT_FALSE(web::isOwnHostName(".lan", ""));
    // A machine called localhost lends its domain form to no one.
    EXPECT_FALSE(web::isOwnHostName("localhost.evil.example", "localhost"));
    EXPECT_TRUE(web::isOwnHostName("LOCALHOST", "localhost"));
}

// The fully qualified name is taken whole, as the hosts file gives it; a name
// that merely starts with it, or with the host name, is not.
TEST(RequestExamination, TheFullyQualifiedNameIsTakenExactly) {
    // The third argument of isOwnHostName is the fully qualified name. It is accepted in addition
    // to the short name, with the same freedom in letter case, port and one trailing dot; the
    // parts of it, such as "example.com" or "studio.example", are not accepted.
    const struct {
        const char* host;
        bool own;
    } cases[] = {
        {"studio.example.com", true}, {"STUDIO.example.COM:8099", true}, {"studio", true},
        {"studio.example.com.", true}, {"studio.example.com.:8099", true}, {"studio.example.com..", false},
        {"studio.example.com.evil.example", false}, {"studio.example", false}, {"studio.example.co", false},
        {"vm.evil.example", false}, {"example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::isOwnHostName(c.host, "studio", "studio.example.com"), c.own) << c.host;
    // Here the qualified name is the same as the short one, as for a machine without a domain.
    // That must not open the way for other domains behind "vm".
    EXPECT_FALSE(web::isOwnHostName("vm.evil.example", "vm", "vm"));
    // An empty qualified name adds nothing and takes nothing away: the short name still counts.
    EXPECT_TRUE(web::isOwnHostName("vm", "vm", ""));
}

TEST(RequestExamination, CanonicalNameFromTheHostsFile) {
    // The text mixes what a hosts file may hold: tabs and runs of blanks, a line commented out
    // that would otherwise be the first match, a comment behind names, a CR before the LF, and a
    // last line without a line end.
    const std::string hosts =
        "127.0.0.1\tlocalhost\n"
        "# 127.0.1.1 studio.old.example studio\n"
        "::1 localhost ip6-localhost\n"
        "127.0.1.1   studio.example.com  Studio # the machine\r\n"
        "192.0.2.9 studio.second.example studio\n"
        "192.0.2.10 mixer mixer.example.com";
    const struct {
        const char* hostName;
        const char* canonical;
    } cases[] = {
        {"studio", "studio.example.com"},   // the first line naming it; comments and CR aside
        {"STUDIO", "studio.example.com"},
        {"studio.example.com", "studio.example.com"},
        {"mixer", "mixer"},                 // named first on its line: it is the canonical name
        {"mixer.example.com", "mixer"},
        {"localhost", "localhost"},
        {"127.0.0.1", ""},                  // an address is no name
        {"machine", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(web::canonicalNameFromHosts(hosts, c.hostName), c.canonical) << c.hostName;
    EXPECT_EQ(web::canonicalNameFromHosts("", "studio"), "");
    // A line with an address and no name has nothing to return; the reader must not take the
    // address for the name.
    EXPECT_EQ(web::canonicalNameFromHosts("127.0.1.1", "studio"), "");
}

// A station's names as its hosts file gives them: every name of a line whose
// address is the machine's own, not only the first; a name given another
// machine's address stays refused.
TEST(RequestExamination, EveryNameTheHostsFileGivesTheMachine) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/tessarel-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string hosts =
        "127.0.0.1 localhost\n"
        "127.0.1.1 studio-a station.example.org  Relay # the machine\n"
        "::1 ip6-localhost ip6-own\n"
        "203.0.113.9 far.example\n";
    ASSERT_EQ(::write(fd, hosts.data(), hosts.size()), static_cast<ssize_t>(hosts.size()));
    ::close(fd);
    // The constructor gets the path but reads nothing; without the refresh that follows, none of
    // the names in the file would be known.
    web::MachineNames names(path);
    names.refresh();
    // Sends a minimal request for the host through the real reception and returns the first 12
    // characters of the reply, which is exactly "HTTP/1.0 421", or an empty string when
    // names.refusal returns null and the host is admitted.
    const auto refusal = [&](const std::string& host) {
        Buffer buffer;
        HttpRequestState state;
        ScriptedSource source({"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
        web::receiveRequest(source, buffer.get(), state);
        const char* reply = names.refusal(buffer.get(), state);
        return reply ? std::string(reply).substr(0, 12) : std::string();
    };
    // Names from the file follow the same rules as the machine's own name: letter case does not
    // matter, and a port and one trailing dot are allowed.
    for (const char* own : {"studio-a", "station.example.org", "STATION.example.org:34443", "relay", "ip6-own:80",
                            "station.example.org.:34443", "studio-a."}) {
        EXPECT_EQ(refusal(own), "") << own;
    }
    // far.example is in the file but under an address that is not the machine's. The others show
    // that a listed name admits neither longer names that begin with it nor its parent domain.
    for (const char* other : {"far.example", "evil.example", "station.example.org.evil.example", "example.org"}) {
        EXPECT_EQ(refusal(other), "HTTP/1.0 421") << other;
    }
    ::unlink(path);
}

// A hosts file in a folder of the test's own, rewritten at will.
class HostsFile {
public:
    // mkdtemp makes a fresh folder for each object, so tests running at the same time do not touch
    // each other's hosts file. The file itself does not exist until write or makeFifo is called.
    HostsFile() {
        char folder[] = "/tmp/tessarel-hosts-XXXXXX";
        if (::mkdtemp(folder)) folder_ = folder;
        path_ = folder_ + "/hosts";
    }
    // The file goes first because rmdir removes only an empty folder.
    ~HostsFile() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    // The pointer belongs to this object, so a HostsFile is declared before the MachineNames that
    // is given its path and is destroyed after it.
    const char* path() const { return path_.c_str(); }
    // A new file in its place, as an editor saves it.
    void write(const std::string& text) const {
        // The text is first written under a second name in the same folder. There the rename stays
        // within one file system and swaps the file in one step, so a reader in another thread
        // sees the old text or the new one, not half of it.
        const std::string next = path_ + ".new";
        const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed ASSERT leaves this function only; the calling test goes on and fails at its own
        // expectations. The assertions are also why the function returns void, as GoogleTest
        // requires.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        // The rename replaces whatever is at the path, a FIFO included, which is how the FIFO test
        // gets its regular file back.
        ASSERT_EQ(::rename(next.c_str(), path_.c_str()), 0);
    }
    // The old file has to be unlinked first, because mkfifo fails if the path already exists.
    void makeFifo() const {
        ::unlink(path_.c_str());
        ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
    }

private:
    std::string folder_;
    std::string path_;
};

// Asks whether a request for this host would pass, by receiving one and testing names.refusal for
// null. It uses a buffer and state of its own, so it can be called again and again, also while a
// watch runs in another thread.
bool admits(web::MachineNames& names, const std::string& host) {
    Buffer buffer;
    HttpRequestState state;
    ScriptedSource source({"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
    web::receiveRequest(source, buffer.get(), state);
    return names.refusal(buffer.get(), state) == nullptr;
}

// A request takes the names as they were last read and never reads the file itself.
TEST(MachineNamesReading, ARequestTakesTheNamesOfTheLastRead) {
    HostsFile hosts;
    hosts.write("127.0.1.1 first-name\n");
    web::MachineNames names(hosts.path());
    // Constructing MachineNames does not read the file, so the name is still refused although it
    // is already written there.
    EXPECT_FALSE(admits(names, "first-name"));  // nothing read yet
    // refresh reports whether it read the file: true for the first read and after a change, false
    // when the file is the same as at the last read.
    EXPECT_TRUE(names.refresh());
    EXPECT_FALSE(names.refresh());  // nothing changed: nothing read
    EXPECT_TRUE(admits(names, "first-name"));
    hosts.write("127.0.1.1 second-name\n");
    // The file on disk has changed, but the names in memory stay as they were until the next
    // refresh, for the old name as well as for the new one.
    EXPECT_TRUE(admits(names, "first-name"));
    EXPECT_FALSE(admits(names, "second-name"));
    EXPECT_TRUE(names.refresh());
    // A read replaces the names taken from the file and does not add to them, so a name removed
    // from the file stops being admitted.
    EXPECT_FALSE(admits(names, "first-name"));
    EXPECT_TRUE(admits(names, "second-name"));
}

// The watch reads a changed file by itself, and ends when told.
TEST(MachineNamesReading, TheWatchReadsEachChange) {
    HostsFile hosts;
    hosts.write("127.0.1.1 first-name\n");
    web::MachineNames names(hosts.path());
    // Reads the first content before the watch starts. Whether the rewrite below happens before or
    // after the watch's first look, it is then a change against this read.
    names.refresh();
    // watch runs in this thread until told to stop and looks at the file at the given interval.
    // The thread holds names by reference, so it has to be joined before names is destroyed.
    std::thread watcher([&] { names.watch(std::chrono::milliseconds(20)); });
    hosts.write("127.0.1.1 second-name\n");
    // The deadline bounds the polling. A watch that misses the change makes the test fail after
    // ten seconds instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!admits(names, "second-name") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked once more, because the loop also ends when the time is up.
    EXPECT_TRUE(admits(names, "second-name"));
    // This must come before the join: watch does not return by itself, so joining first would wait
    // forever.
    names.stopWatching();
    watcher.join();
}

// A FIFO at the path is opened without waiting for a writer and left unread, and
// the log is told once; a regular file there again is read again.
TEST(MachineNamesReading, AFifoIsNeitherWaitedForNorRead) {
    HostsFile hosts;
    hosts.write("127.0.1.1 regular-name\n");
    std::vector<std::string> notes;
    // The second argument receives the lines meant for the log. It is called from whichever thread
    // runs refresh, here also the reader threads below, so notes is looked at only after they are
    // joined.
    web::MachineNames names(hosts.path(), [&](const std::string& line) { notes.push_back(line); });
    names.refresh();
    hosts.makeFifo();
    // The second round finds the same FIFO again and must not add a second note.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        std::future<void> read = done.get_future();
        // The read runs in a thread of its own so that the test can limit the wait: opening a FIFO
        // for reading normally blocks until someone opens it for writing.
        std::thread reader([&] {
            names.refresh();
            done.set_value();
        });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits for a writer of the FIFO";
            // Opening the FIFO for writing releases a reader stuck in its open, and closing it
            // gives that reader an end of file. Without this the join below would not return after
            // a failure.
            const int writer = ::open(hosts.path(), O_WRONLY);  // lets it go
            if (writer >= 0) ::close(writer);
        }
        reader.join();
    }
    // The names of the earlier regular file are dropped once something unreadable stands in its
    // place; they are not kept as the last good ones.
    EXPECT_FALSE(admits(names, "regular-name"));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], std::string("The hosts file ") + hosts.path() +
                            " is not a regular file: the web server takes no names from it");
    // Replaces the FIFO with a regular file. Reading that one also makes the note due again, which
    // the second FIFO below checks.
    hosts.write("127.0.1.1 regular-name\n");
    names.refresh();
    EXPECT_TRUE(admits(names, "regular-name"));
    hosts.makeFifo();
    names.refresh();
    EXPECT_EQ(notes.size(), 2u);  // told again after a regular file was read
}

// The first 1 MiB is read in whole lines; the log hears once that names lie past it.
TEST(MachineNamesReading, NamesPastTheFirstMebibyteAreNamedOnce) {
    HostsFile hosts;
    std::string text = "127.0.1.1 early-name\n";
    while (text.size() < 1048576 - 40) text += "0.0.0.0 blocked-" + std::to_string(text.size()) + ".example\n";
    // This line crosses byte 1048576: a part of it could be a name of its own.
    const std::size_t crossing = text.size();
    // The filler ends at byte 1048552, so 24 bytes are left before the limit while this line has
    // 49. Its address and the first part of its name lie inside, the rest outside.
    text += "127.0.1.1 crossing-name-that-goes-on-long-enough\n";
    text += "127.0.1.1 late-name\n";
    ASSERT_GT(text.size(), 1048576u);
    // Together with the check before it this guards the setup: if the filler were changed so that
    // this line began past the limit, the test would no longer cover a line cut in two.
    ASSERT_LT(crossing, 1048576u);
    // The part of the name that lies before the limit: 10 skips the address and the blank, and
    // 1048576 - 1048552 - 10 leaves the 14 characters "crossing-name-". A reader that did not drop
    // the cut line would take this for a name.
    const std::string cutPart = text.substr(crossing + 10, 1048576 - crossing - 10);
    std::vector<std::string> notes;
    web::MachineNames names(hosts.path(), [&](const std::string& line) { notes.push_back(line); });
    hosts.write(text);
    names.refresh();
    EXPECT_TRUE(admits(names, "early-name"));
    EXPECT_FALSE(admits(names, "late-name"));
    EXPECT_FALSE(admits(names, cutPart)) << cutPart;
    EXPECT_FALSE(admits(names, "crossing-name-that-goes-on-long-enough"));
    // The longer text is a change, so the file is read again and is again too large, yet the note
    // is not repeated.
    hosts.write(text + "127.0.1.1 later-name\n");
    EXPECT_TRUE(names.refresh());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], std::string("The hosts file ") + hosts.path() +
                            " is larger than 1048576 bytes: the web server takes no names from the lines past them");
    // Exactly 1 MiB is read whole.
    std::string whole = "127.0.1.1 last-name\n";
    // One line of blanks fills the front. The name line has 20 bytes, so 1048576 - 20 - 1 blanks
    // and one line end bring the total to exactly 1 MiB, with the name line ending on the last
    // byte that is read.
    whole.insert(0, std::string(1048576 - whole.size() - 1, ' ') + "\n");
    ASSERT_EQ(whole.size(), 1048576u);
    hosts.write(whole);
    names.refresh();
    EXPECT_TRUE(admits(names, "last-name"));
    // A file of exactly the limit is not too large, so no note is added.
    EXPECT_EQ(notes.size(), 1u);
}

// The client a proxy names: the last member of all its X-Forwarded-For lines.
TEST(RequestExamination, TheClientAProxyNames) {
    using Kind = web::ForwardedClient::Kind;
    // The last member is what counts because a proxy appends the address it saw itself, while the
    // members before it are whatever the client sent. If that last one is empty or malformed the
    // result is Unreadable; an earlier good address is not used in its place.
    const struct {
        const char* lines;
        Kind kind;
        uint32_t address;
    } cases[] = {
        {"", Kind::None, 0},
        {"X-Real-IP: 10.0.0.1\r\nForwarded: for=10.0.0.2\r\n", Kind::None, 0},
        {"X-Forwarded-For: 192.0.2.7\r\n", Kind::Address, 0xC0000207},
        {"x-forwarded-for:192.0.2.7 \r\n", Kind::Address, 0xC0000207},
        {"X-Forwarded-For: 10.0.0.1, 192.0.2.7\r\n", Kind::Address, 0xC0000207},
        {"X-Forwarded-For: 10.0.0.1,192.0.2.7\r\n", Kind::Address, 0xC0000207},
        {"X-Forwarded-For: 192.0.2.7, 10.0.0.1\r\n", Kind::Address, 0x0A000001},
        {"X-Forwarded-For: 10.0.0.1\r\nHost: h\r\nX-Forwarded-For: 192.0.2.7\r\n", Kind::Address, 0xC0000207},
        {"X-Forwarded-For: 255.255.255.255\r\n", Kind::Address, 0xFFFFFFFF},
        {"X-Forwarded-For: 0.0.0.0\r\n", Kind::Address, 0},
        {"X-Forwarded-For: ::1\r\n", Kind::Address, 0x7F000001},
        {"X-Forwarded-For: ::ffff:192.0.2.7\r\n", Kind::Address, 0xC0000207},
        {"X-Forwarded-For: 2001:db8::7\r\n", Kind::OtherIpv6, 0},
        {"X-Forwarded-For: 192.0.2.7\r\nX-Forwarded-For:\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For:\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2.7,\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2.7:8080\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: [2001:db8::7]\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: [2001:db8::7]:80\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: fe80::1%eth0\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: unknown\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2.256\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2.7.1\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 0x7f.0.0.1\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: \"192.0.2.7\"\r\n", Kind::Unreadable, 0},
        {"X-Forwarded-For: 192.0.2.7 10.0.0.1\r\n", Kind::Unreadable, 0},
    };
    for (const auto& c : cases) {
        // Each row brings its own line ends, so the one "\r\n" added here is the blank line that
        // completes the head.
        const std::string head = std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.lines + "\r\n";
        const web::ForwardedClient client = web::forwardedClient(head.c_str(), static_cast<int>(head.size()));
        EXPECT_EQ(client.kind, c.kind) << c.lines;
        if (c.kind == Kind::Address) {
            EXPECT_EQ(client.address, c.address) << c.lines;
        }
    }
    // Only the head is read: what follows its end is a body.
    const std::string body = "GET / HTTP/1.1\r\nHost: h\r\n\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n";
    // The whole length is passed, body included, so finding the end of the head is up to
    // forwardedClient.
    EXPECT_EQ(web::forwardedClient(body.c_str(), static_cast<int>(body.size())).kind, Kind::None);
}

TEST(RequestExamination, OwnAddressesAreLoopbackOrAnInterfaces) {
    for (const char* own : {"127.0.0.1", "127.0.1.1", "127.255.0.9", "::1"}) EXPECT_TRUE(web::isMachineAddress(own)) << own;
    for (const char* other : {"203.0.113.9", "2001:db8::9", "name", "", "127.0.0"}) {
        EXPECT_FALSE(web::isMachineAddress(other)) << other;
    }
}

// What a refusal names, as the log and the page show it.
TEST(RequestExamination, RefusalsNameWhatDidNotMatch) {
    const struct {
        const char* head;
        const char* foreign;
        const char* misdirected;
    } cases[] = {
        {"GET /websocket/ HTTP/1.1\r\nHost: name\r\nOrigin: https://name:34443\r\n\r\n",
         "Origin https://name:34443 is not this server (Host name)", "Host name is not a name of this machine"},
        {"POST /update7/ HTTP/1.1\r\nOrigin: null\r\n\r\n", "Origin null is not this server (no Host)", ""},
        {"GET / HTTP/1.1\r\nHost: a\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://a\r\n\r\n",
         "Sec-Fetch-Site is cross-site", "Host a is not a name of this machine"},
        {"GET http://far.example/ HTTP/1.1\r\nHost: \r\n\r\n", "",
         "the target host far.example is not a name of this machine"},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "", "Host (empty) is not a name of this machine"},
        // Nothing that could make markup or a second log line comes through.
        {"GET / HTTP/1.1\r\nHost: <b>&\"'\x01\r\nOrigin: http://x<script>\r\n\r\n",
         "Origin http://x?script? is not this server (Host ?b????" "?)", "Host ?b????? is not a name of this machine"},
    };
    for (const auto& c : cases) {
        ScriptedSource source({c.head});
        Buffer buffer;
        HttpRequestState state;
        web::receiveRequest(source, buffer.get(), state);
        char reason[web::kReasonSize];
        // The same order as in intake(): the misdirected reason is taken from the head as
        // received, the foreign one after parsing and examination. Both write into the one array,
        // so each is checked before the next call.
        web::misdirectedReason(buffer.get(), state, reason);
        EXPECT_STREQ(reason, c.misdirected) << c.head;
        ASSERT_TRUE(web::parseRequestLine(buffer.get(), state)) << c.head;
        web::examineRequest(buffer.get(), state);
        web::foreignReason(buffer.get(), state, reason);
        EXPECT_STREQ(reason, c.foreign) << c.head;
    }
    // A long Origin is cut to the room.
    ScriptedSource source({"GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://" + std::string(400, 'o') + "\r\n\r\n"});
    Buffer buffer;
    HttpRequestState state;
    web::receiveRequest(source, buffer.get(), state);
    ASSERT_TRUE(web::parseRequestLine(buffer.get(), state));
    char reason[web::kReasonSize];
    web::foreignReason(buffer.get(), state, reason);
    // Text and terminator fill the array exactly. This holds as long as the Origin above is longer
    // than the room; if kReasonSize grows beyond it, the 400 has to grow as well.
    EXPECT_EQ(std::string(reason).size(), web::kReasonSize - 1);
}

// A path of the form /instanceN/... selects index N - 1 and loses the prefix; without a number, or
// without the prefix, the index is 0. The prefix is matched in lower case only.
TEST(InstancePrefix, SelectsAndStrips) {
    struct Case {
        const char* path;
        int index;
        const char* rest;
    };
    // "/instance-2/x" has no digits right after the prefix, so the index stays 0 and "-2/x"
    // remains. In "/instance 3/x" the number is read past the blank, giving index 2, but only
    // digits directly behind the prefix are stripped, so " 3/x" remains. A number too large for an
    // int is held at 2147483647, which gives index 2147483646.
    const Case cases[] = {
        {"/instance1/x", 0, "/x"},
        {"/instance2/x", 1, "/x"},
        {"/instance/json", 0, "/json"},
        {"/Instance1/x", 0, "/Instance1/x"},
        {"/instance-2/x", 0, "-2/x"},
        {"/instance 3/x", 2, " 3/x"},
        {"/instance99999999999/x", 2147483646, "/x"},
        {"/x", 0, "/x"},
    };
    for (const Case& c : cases) {
        // A writable copy that lives as long as state.path points into it.
        std::string text = c.path;
        HttpRequestState state;
        state.path = text.data();
        web::applyInstancePrefix(state);
        EXPECT_EQ(state.instanceIndex, c.index) << c.path;
        EXPECT_STREQ(state.path, c.rest) << c.path;
    }
}

// What a series of turns left behind: one outcome per turn, the text of each message, all bytes
// the server sent, and the number of input bytes it did not read.
struct FrameRun {
    std::vector<FrameOutcome> outcomes;
    std::vector<std::string> messages;
    std::vector<uint8_t> sent;
    std::size_t left;
};

// Reads frames until the connection closes or the given number of turns is used up. The limit lets
// a test look at one frame without the end of the source being met in a further turn.
FrameRun readFrames(ScriptedSource& source, bool testMode, int turns) {
    Buffer buffer;
    HttpRequestState state;
    state.fakeWebSocket = testMode;
    webtest::FrameTurns frames(state);
    FrameRun run;
    for (int i = 0; i < turns && !state.closing; ++i) {
        const FrameOutcome outcome = frames.next(source, buffer.get(), state);
        run.outcomes.push_back(outcome);
        // hasMessage has to agree with the outcome on each turn; a flag left over from an earlier
        // message would get that message routed twice.
        EXPECT_EQ(state.hasMessage, outcome == FrameOutcome::Message);
        // The message is copied at once, because the next turn uses the same buffer.
        if (outcome == FrameOutcome::Message) run.messages.emplace_back(state.path);
    }
    run.sent = source.sent;
    run.left = source.left();
    return run;
}

// The frames expected from the server: 0x88 is a final close frame, and the second byte is the
// payload length. The payload of the other two is the status code with its high byte first: 0x03EA
// is 1002 for a protocol error, 0x03F1 is 1009 for a message that is too big.
const std::vector<uint8_t> kClose = {0x88, 0x00};
const std::vector<uint8_t> kProtocolError = {0x88, 0x02, 0x03, 0xEA};
const std::vector<uint8_t> kTooBig = {0x88, 0x02, 0x03, 0xF1};

// The shared table: what each run of frames routes and sends, in order.
TEST(FrameReader, FramingTable) {
    // One MessageDeflate serves all cases, so a case also checks that nothing of an earlier one is
    // left in it. The state is new for each.
    web::MessageDeflate deflate;
    for (const webtest::FrameCase& c : webtest::frameCases()) {
        ScriptedSource source;
        source.add(c.frames);
        Buffer buffer;
        HttpRequestState state;
        state.link.deflate = c.deflate;
        state.link.windowBits = 12;
        webtest::FrameTurns frames(state, &deflate);
        std::vector<webtest::FrameReaction> seen;
        std::size_t sentBefore = 0;
        // Without a limit on turns: a case is over when the connection closes or all its bytes are
        // read, so the end of the source itself is not taken for a reaction.
        while (!state.closing && source.left() > 0) {
            const FrameOutcome outcome = frames.next(source, buffer.get(), state);
            EXPECT_EQ(state.hasMessage, outcome == FrameOutcome::Message) << c.name;
            EXPECT_EQ(state.closing, outcome == FrameOutcome::End) << c.name;
            // What was sent during the turn is recorded before the message of the same turn.
            // sentBefore marks how far source.sent had been taken over, so each entry holds only
            // the new bytes.
            if (source.sent.size() > sentBefore) {
                seen.push_back({false, std::string(source.sent.begin() + static_cast<long>(sentBefore),
                                                   source.sent.end())});
                sentBefore = source.sent.size();
            }
            if (outcome == FrameOutcome::Message) seen.push_back({true, state.path});
        }
        // The loop below indexes both lists together, so a difference in length has to stop the
        // test here.
        ASSERT_EQ(seen.size(), c.reactions.size()) << c.name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].message, c.reactions[i].message) << c.name << " " << i;
            EXPECT_EQ(seen[i].bytes, c.reactions[i].bytes) << c.name << " " << i;
        }
        EXPECT_EQ(state.closing, c.ends) << c.name;
    }
}

TEST(FrameReader, HeadByteByByte) {
    ScriptedSource source;
    // Each byte becomes a chunk of its own, so the reader has to gather the two head bytes and the
    // mask over several reads.
    for (char c : clientFrame(1, "/json")) source.add(std::string(1, c));
    const FrameRun run = readFrames(source, false, 1);
    EXPECT_EQ(run.messages, std::vector<std::string>{"/json"});
}

TEST(FrameReader, LengthForms) {
    struct Case {
        const char* name;
        std::string frame;
        bool read;
    };
    // The last number of clientFrame, where given, is the length the head claims, without a
    // payload to match; the huge values can thus be tested without sending them. 32768 is the
    // largest message and 32769 the first refused. Control frames are refused for using an
    // extended length at all, even with a small number in it.
    const Case cases[] = {
        {"300 in 16 bits", clientFrame(1, std::string(300, 'a'), true, 16), true},
        {"20000 in 64 bits", clientFrame(1, std::string(20000, 'b'), true, 64), true},
        {"the largest message", clientFrame(1, std::string(32768, 'c'), true, 64), true},
        {"one byte more", clientFrame(1, std::string(32769, 'd'), true, 64), false},
        {"40000", clientFrame(1, std::string(40000, 'e'), true, 64), false},
        {"2^63", clientFrame(1, "", true, 64, uint64_t{1} << 63), false},
        {"2^64 - 1", clientFrame(1, "", true, 64, UINT64_MAX - 1), false},
        {"close with 126", clientFrame(8, "", true, 16, 2), false},
        {"ping with 127", clientFrame(9, "", true, 64, 3), false},
    };
    for (const Case& c : cases) {
        ScriptedSource source;
        source.add(c.frame);
        const FrameRun run = readFrames(source, false, 1);
        if (c.read) {
            ASSERT_EQ(run.messages.size(), 1u) << c.name;
            // The low seven bits of the second byte tell the form: 126 means 2 bytes, 2 of length
            // and 4 of mask, 8 in all; otherwise it is 2 + 8 + 4 = 14.
            const std::size_t headSize = (c.frame[1] & 0x7F) == 126 ? 8 : 14;
            // Each payload repeats one letter, so the expected text can be rebuilt from its first
            // letter and the frame's size without the head.
            EXPECT_EQ(run.messages[0], std::string(c.frame.size() - headSize, run.messages[0][0])) << c.name;
            EXPECT_EQ(run.left, 0u) << c.name;
        } else {
            // Too big for a message (1009), or a control frame that may not be that long (1002).
            const bool control = (c.frame[0] & 0x08) != 0;
            // Bit 0x08 of the first byte is set in the opcodes of control frames, which tells the
            // two answers apart.
            EXPECT_EQ(run.sent, control ? kProtocolError : kTooBig) << c.name;
            EXPECT_TRUE(run.messages.empty()) << c.name;
            // Nothing behind the refused head was read.
            EXPECT_LE(c.frame.size() - run.left, 14u) << c.name;
        }
    }
}

TEST(FrameReader, BrokenFramesCloseAndRouteNothing) {
    const std::string frame = clientFrame(1, "/objects.js");
    // Cuts the frame at each place, from no byte at all to all but the last one. Wherever the
    // source ends, the answer is a plain close without a status code, and no part of the path is
    // routed.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        ScriptedSource source;
        source.add(frame.substr(0, cut));
        const FrameRun run = readFrames(source, false, 1);
        EXPECT_TRUE(run.messages.empty()) << cut;
        EXPECT_EQ(run.sent, kClose) << cut;
    }
}

// In test mode a message is a fixed 14 bytes: 2 of head, 4 in the place of the mask and 8 of text.
// Opcode and length are not obeyed, but the mask bit is.
TEST(FrameReader, TestModeReadsFourteenByteMessages) {
    ScriptedSource source;
    // The second byte has no mask bit, so "KKKK" is skipped and the text is taken as it stands. It
    // claims 5 bytes, yet all 8 of "/update1" are read.
    std::string unmasked = std::string("\x88\x05", 2) + "KKKK" + "/update1";  // close opcode: still text
    std::string masked = clientFrame(8, "/json-1/");                         // 8 payload bytes
    // Both messages arrive in one chunk of 28 bytes, so reading more than 14 for the first would
    // spoil the second.
    source.add(unmasked + masked);
    // The literal is split because "abc" are hexadecimal digits and would otherwise be read as
    // part of the escape before them.
    source.add("\x81\x80" "abc");  // cut short: nothing routed
    // Five turns are allowed but three are used: two messages, then the short rest, which ends the
    // connection.
    const FrameRun run = readFrames(source, true, 5);
    EXPECT_EQ(run.messages, (std::vector<std::string>{"/update1", "/json-1/"}));
    EXPECT_EQ(run.outcomes.back(), FrameOutcome::End);
    EXPECT_EQ(run.sent, kClose);
}

// Handling a request and its frames must not use the heap. What allocates by nature, such as
// building the input, the first inflating and reading the hosts file, is therefore done before the
// counting starts.
TEST(RequestIntake, AllocatesNothing) {
    ScriptedSource source;
    const std::string head =
        "GET /a HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n\r\n";
    source.add(head);
    for (int i = 0; i < 3; ++i) source.add(clientFrame(1, std::string(300, 'a')));
    // A text frame without the final bit and a continuation with it: two frames that make the one
    // message "abcd".
    source.add(webtest::clientFrameWith(0x01, "ab") + webtest::clientFrameWith(0x80, "cd"));
    // 0xC1 is a final text frame with the bit that marks a compressed payload; it is valid only
    // because link.deflate is set below.
    source.add(webtest::clientFrameWith(0xC1, webtest::rawDeflate(std::string(3000, 'z'))));
    // A ping is answered but is no message, so it does not count towards the total at the end.
    source.add(clientFrame(9, "abc"));
    Buffer buffer;
    HttpRequestState state;
    state.link.deflate = true;
    // The source collects the server's replies in a vector. With room reserved, its growth is not
    // counted against the server.
    source.sent.reserve(64);
    // zlib takes its window at the first inflating; every later message reuses it.
    web::MessageDeflate deflate;
    webtest::FrameTurns frames(state, &deflate);
    std::size_t produced = 0;
    const std::string warm = webtest::rawDeflate("warm");
    // The output goes into the receive buffer merely as scratch space; the reception below writes
    // over it.
    deflate.inflateMessage(reinterpret_cast<const uint8_t*>(warm.data()), warm.size(),
                           reinterpret_cast<uint8_t*>(buffer.get()), web::kMessageLimit, produced);
    web::MachineNames names("/etc/hosts");
    names.refresh();  // the machine's names are read off the request path
    // Counting runs from here on. Up to the check of the count, results are kept in plain
    // variables, so that the test itself allocates nothing.
    testsupport::AllocationScope scope;
    web::receiveRequest(source, buffer.get(), state);
    const bool refused = names.refusal(buffer.get(), state) != nullptr;
    ASSERT_TRUE(web::parseRequestLine(buffer.get(), state));
    const bool keyFound = web::examineRequest(buffer.get(), state).key == "AQIDBAUGBwgJCgsMDQ4PEA==";
    web::applyInstancePrefix(state);
    int messages = 0;
    // The source runs dry after the last frame, which ends the loop with End.
    while (frames.next(source, buffer.get(), state) != FrameOutcome::End) {
        messages += state.hasMessage;
    }
    // Read before the other expectations, so that nothing they do can enter the count.
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(keyFound);
    // Three plain messages, one joined from two fragments and one inflated. This shows that the
    // frames were really handled and the zero above does not come from an early end.
    EXPECT_EQ(messages, 5);
}

}  // namespace
