// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/ErrorReply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/web/support/SocketPair.h"

namespace {

using web::OutputBuffer;
using webtest::bytesOf;
using webtest::DrainedSocketPair;

const std::string kSessionText =
    "Session is no longer active. If you are trying to remotely control Velkor Tessarel Encoder, use (fake) "
    "session ID -1, so /update-1/...";

std::vector<uint8_t> framed(bool continuation, int status, const std::string& body) {
    DrainedSocketPair pair;
    auto out = std::make_unique<OutputBuffer>();
    out->continuation = continuation;
    out->writePosition = OutputBuffer::kTextStart + 7;  // pending text of the turn
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
    web::sendErrorReply(reply, status, "ANY", body.c_str());
    EXPECT_FALSE(out->continuation);
    EXPECT_EQ(out->writePosition, OutputBuffer::kTextStart + 7);
    return pair.finish();
}

std::vector<uint8_t> with(std::vector<uint8_t> head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

TEST(ErrorReply, WebSocketFrames) {
    ASSERT_EQ(kSessionText.size(), 134u);
    struct Case {
        const char* what;
        bool continuation;
        int status;
        std::string body;
        std::vector<uint8_t> expected;
    };
    const std::string b13(13, 'x'), b122(122, 'y'), b124(124, 'z');
    const Case cases[] = {
        {"404", false, 404, "Page not found", with({0x82, 0x10, 0x01, 0x94}, "Page not found")},
        {"409", false, 409, kSessionText, with({0x82, 0x7E, 0x00, 0x88, 0x01, 0x99}, kSessionText)},
        {"odd body keeps its NUL", false, 404, b13, with({0x82, 0x10, 0x01, 0x94}, b13 + '\0')},
        {"continuation", true, 404, "Page not found", with({0x80, 0x0E}, "Page not found")},
        {"empty", false, 404, "", {0x82, 0x02, 0x01, 0x94}},
        {"124 in one byte", false, 404, b122, with({0x82, 0x7C, 0x01, 0x94}, b122)},
        {"126 in two bytes", false, 404, b124, with({0x82, 0x7E, 0x00, 0x7E, 0x01, 0x94}, b124)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(framed(c.continuation, c.status, c.body), c.expected) << c.what;
    }
}

TEST(ErrorReply, LongestBodyTakesTheEightByteLength) {
    const std::string body(65534, 'a');
    const std::vector<uint8_t> got = framed(false, 404, body);
    const std::vector<uint8_t> head = {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 0x94};
    ASSERT_EQ(got.size(), head.size() + body.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
    // A longer body is cut to the same frame.
    EXPECT_EQ(framed(false, 404, body + "bc"), got);
}

TEST(ErrorReply, TheReasonIsNotSentOnWebSocket) {
    DrainedSocketPair a, b;
    auto out = std::make_unique<OutputBuffer>();
    web::Reply toA = web::Reply::streamed(a.socket(), *out, true);
    web::Reply toB = web::Reply::streamed(b.socket(), *out, true);
    web::sendErrorReply(toA, 404, "NOT FOUND", "Page not found");
    web::sendErrorReply(toB, 404, "GONE", "Page not found");
    EXPECT_EQ(a.finish(), b.finish());
}

TEST(ErrorReply, PlainHttp) {
    DrainedSocketPair pair;
    auto out = std::make_unique<OutputBuffer>();
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
    const int result = web::sendErrorReply(reply, 404, "NOT FOUND", "Page not found");
    EXPECT_EQ(result, 14);
    const std::string expected = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
    EXPECT_EQ(pair.finish(), bytesOf(expected));
    EXPECT_EQ(std::string("Content-Type: text/html\r\n\r\n").size(), 27u);
}

TEST(ErrorReply, PlainHttpEmptyBodyAndOverlongReason) {
    DrainedSocketPair pair;
    auto out = std::make_unique<OutputBuffer>();
    const std::string reason(80, 'R');
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
    EXPECT_EQ(web::sendErrorReply(reply, 409, reason.c_str(), ""), 0);
    const std::string line = "HTTP/1.0 409 " + std::string(48, 'R') + "\r\n";
    ASSERT_EQ(line.size(), 63u);
    EXPECT_EQ(pair.finish(), bytesOf(line + "Content-Type: text/html\r\n\r\n"));
}

TEST(ErrorReply, AFailedSendIsReturned) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    auto out = std::make_unique<OutputBuffer>();
    web::Reply plain = web::Reply::streamed(fds[0], *out, false);
    EXPECT_LT(web::sendErrorReply(plain, 404, "NOT FOUND", "Page not found"), 0);
    EXPECT_TRUE(out->sendFailed);
    out->reset();
    web::Reply inFrames = web::Reply::streamed(fds[0], *out, true);
    EXPECT_LT(web::sendErrorReply(inFrames, 404, "NOT FOUND", "Page not found"), 0);
    EXPECT_TRUE(out->sendFailed);
    ::close(fds[0]);
}

}  // namespace
