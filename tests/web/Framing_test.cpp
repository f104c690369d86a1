// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WebSocketFrames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/web/support/FrameCases.h"
#include "tests/web/support/SocketPair.h"
#include "web/server/MessageDeflate.h"
#include "web/server/WebSocketHandshake.h"

namespace {

using web::OutputBuffer;
using webtest::bytesOf;
using webtest::DrainedSocketPair;

// The first vector is a copy, so callers can pass temporaries and keep their own expected bytes
// unchanged.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The buffer is on the heap because it holds the text of a whole fragment, more than half a
// megabyte in the split test.
std::unique_ptr<OutputBuffer> newBuffer() { return std::make_unique<OutputBuffer>(); }

// 72 characters stand for 54 bytes. 20 bytes give 28 characters and a line feed, 29 in all. 54
// bytes end exactly on a full line and get one line feed, not two; the 55th byte starts a second
// line, "AA==", with its own.
TEST(Base64, LineFeedsAfterEverySeventyTwoCharactersAndAtTheEnd) {
    EXPECT_EQ(web::encodeBase64(reinterpret_cast<const uint8_t*>("Man"), 3), "TWFu\n");
    const std::vector<uint8_t> zeros(55, 0);
    const std::string of20 = web::encodeBase64(zeros.data(), 20);
    ASSERT_EQ(of20.size(), 29u);
    EXPECT_EQ(of20, std::string(27, 'A') + "=\n");
    EXPECT_EQ(web::encodeBase64(zeros.data(), 54), std::string(72, 'A') + "\n");
    EXPECT_EQ(web::encodeBase64(zeros.data(), 55), std::string(72, 'A') + "\nAA==\n");
}

// The text that is hashed is held to 127 characters: a key of 100 leaves room for 27 of the GUID's
// 36, and a key of 200 leaves none. The usual key of 24 characters fits with the whole GUID, 60 in
// all.
TEST(WebSocketAccept, KnownKeysAndKeysLongerThanTheBuffer) {
    struct Case {
        std::string key;
        const char* accept;
    };
    const Case cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // the protocol's own example
        {std::string(100, 'A'), "HCglrLPyBxSPJCpNVArZDX1YmOk="},       // key and 27 characters of the GUID
        {std::string(200, 'B'), "KMGonNswZnYJxpC22ZVKj5FavAs="},       // the first 127 characters alone
    };
    for (const Case& c : cases) {
        char accept[64];
        // The fill value shows two things: the terminating zero must come from the function, since
        // the array holds none, and the last byte must still be 0x55 afterwards.
        std::memset(accept, 0x55, sizeof accept);
        ASSERT_TRUE(web::webSocketAccept(c.key.data(), c.key.size(), accept)) << c.key;
        EXPECT_STREQ(accept, c.accept) << c.key.size();
        EXPECT_EQ(accept[63], 0x55);
    }
}

TEST(HttpOkHeader, CacheableAndNotCacheable) {
    DrainedSocketPair pair;
    auto out = newBuffer();
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
    web::sendHttpOkHeader(reply, "text/html; charset=UTF-8", false);
    web::sendHttpOkHeader(reply, "image/png", true);
    EXPECT_EQ(pair.finish(), bytesOf("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
                                     "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                                     "Expires: 0\r\n\r\n"
                                     "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n"
                                     "Cache-Control: hmax-age=3600\r\n\r\n"));
}

// The lengths sit on both sides of each change of form. Up to 125 the length fits the second byte;
// 126 to 65535 follow 0x7E in two bytes, high byte first; from 65536 on, eight bytes follow 0x7F.
// 0x81 marks a final text frame.
TEST(TextFrames, HeaderFormsByLength) {
    struct Case {
        std::size_t length;
        std::vector<uint8_t> head;
    };
    const Case cases[] = {
        {0, {0x81, 0x00}},
        {125, {0x81, 0x7D}},
        {126, {0x81, 0x7E, 0x00, 0x7E}},
        {65535, {0x81, 0x7E, 0xFF, 0xFF}},
        {65536, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        DrainedSocketPair pair;
        auto out = newBuffer();
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
        const std::string text(c.length, 'x');
        web::appendWebSocketText(reply, text.c_str());
        web::flushWebSocketFrame(reply, true);
        // A flush must put the write position back to the text start, or the next message would
        // carry this one's text again. The continuation flag is clear because the message is
        // complete.
        EXPECT_EQ(out->writePosition, OutputBuffer::kTextStart);
        EXPECT_FALSE(out->continuation);
        EXPECT_EQ(pair.finish(), concat(c.head, bytesOf(text))) << c.length;
    }
}

// The first flush has nothing pending and must write nothing. The two appended pieces then leave
// together, without a frame header, as the connection is not upgraded.
TEST(TextFrames, PlainConnectionsGetTheTextAloneAndEmptyFlushesSendNothing) {
    DrainedSocketPair pair;
    auto out = newBuffer();
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, false);
    web::flushWebSocketFrame(reply, true);
    web::appendWebSocketText(reply, "ab");
    web::appendWebSocketText(reply, "c");
    web::flushWebSocketFrame(reply, true);
    EXPECT_EQ(pair.finish(), bytesOf("abc"));
}

// Once a fragment is out, the client waits for a final frame, so the closing flush has to send one
// even with no text: 0x80 is final plus continuation, with length 0. The continuation flag in the
// buffer carries this from one flush to the next.
TEST(TextFrames, EmptyFlushAfterAFragmentIsAFinalContinuation) {
    DrainedSocketPair pair;
    auto out = newBuffer();
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
    web::appendWebSocketText(reply, "a");
    web::flushWebSocketFrame(reply, false);
    EXPECT_TRUE(out->continuation);
    web::flushWebSocketFrame(reply, true);
    EXPECT_EQ(pair.finish(), (std::vector<uint8_t>{0x01, 0x01, 'a', 0x80, 0x00}));
}

// The pending text goes out as a fragment when the write position plus the
// new text reaches 524288, not one byte before.
TEST(TextFrames, SplitAt524288) {
    // The last 10 is the length of the second text. With the expected header below, the pending
    // length is 524260, so the text start is 18, and 18 + 524260 + 10 is exactly 524288.
    const std::size_t pendingAtLimit = 524288 - OutputBuffer::kTextStart - 10;
    for (const std::size_t pending : {pendingAtLimit, pendingAtLimit - 1}) {
        DrainedSocketPair pair;
        auto out = newBuffer();
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
        const std::string first(pending, 'p');
        web::appendWebSocketText(reply, first.c_str());
        web::appendWebSocketText(reply, "0123456789");
        web::flushWebSocketFrame(reply, true);
        const std::vector<uint8_t>& got = pair.finish();
        if (pending == pendingAtLimit) {
            // 0x01 is a text frame that is not final; the length bytes 07 FF E4 are 524260. Only
            // the first text is in it, and the ten digits follow in a final continuation of their
            // own.
            const std::vector<uint8_t> firstHead = {0x01, 0x7F, 0, 0, 0, 0, 0, 0x07, 0xFF, 0xE4};
            ASSERT_EQ(got.size(), 10 + pending + 2 + 10);
            EXPECT_TRUE(std::equal(firstHead.begin(), firstHead.end(), got.begin()));
            EXPECT_EQ(std::vector<uint8_t>(got.end() - 12, got.end()),
                      concat({0x80, 0x0A}, bytesOf("0123456789")));
        } else {
            // One byte less gives 524287, so both texts share one frame with a single ten-byte
            // header.
            ASSERT_EQ(got.size(), 10 + pending + 10);
            EXPECT_EQ(got[0], 0x81);
        }
    }
}

// The words go out in the host's order, so 9999, which is 0x270F, becomes 0F 27 on a little-endian
// machine. The frame's length of 8 is two status bytes and six payload bytes; the plain connection
// gets neither header nor status.
TEST(BinaryFrames, OneFrameCarriesTheStatusAndPlainGetsTheWordsAlone) {
    const uint16_t words[3] = {0x0102, 0x0304, 9999};
    for (const bool upgraded : {true, false}) {
        DrainedSocketPair pair;
        auto out = newBuffer();
        // The payload begins 36 bytes into the buffer, which leaves more room before it than the
        // 12 bytes of the longest header and the status word.
        uint8_t* payload = out->bytes + 36;
        std::memcpy(payload, words, sizeof words);
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, upgraded);
        web::sendBinaryFrame(reply, payload, sizeof words, true, 0);
        const std::vector<uint8_t> wordBytes = {0x02, 0x01, 0x04, 0x03, 0x0F, 0x27};
        EXPECT_EQ(pair.finish(), upgraded ? concat({0x82, 0x08, 0x00, 0x00}, wordBytes) : wordBytes);
    }
}

// 409 is 0x0199 and is sent high byte first, unlike the payload words. Both calls pass the status,
// but only the first frame holds it: its length is 3, the second frame's is 1. The second is a
// continuation, so its opcode is 0.
TEST(BinaryFrames, TwoFramesOnlyTheFirstWithTheStatus) {
    DrainedSocketPair pair;
    auto out = newBuffer();
    uint8_t* payload = out->bytes + 36;
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
    payload[0] = 'a';
    web::sendBinaryFrame(reply, payload, 1, false, 409);
    payload[0] = 'b';
    web::sendBinaryFrame(reply, payload, 1, true, 409);
    EXPECT_FALSE(out->continuation);
    EXPECT_EQ(pair.finish(), (std::vector<uint8_t>{0x02, 0x03, 0x01, 0x99, 'a', 0x80, 0x01, 'b'}));
}

// The status word counts towards the length: 65536 + 2 is 65538, written as 01 00 02 at the end of
// the eight length bytes.
TEST(BinaryFrames, SixtyFourKilobytesTakeTheLongForm) {
    DrainedSocketPair pair;
    auto out = newBuffer();
    uint8_t* payload = out->bytes + 36;
    std::memset(payload, 7, 65536);
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
    web::sendBinaryFrame(reply, payload, 65536, true, 0);
    const std::vector<uint8_t>& got = pair.finish();
    ASSERT_EQ(got.size(), 10u + 2 + 65536);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 12),
              (std::vector<uint8_t>{0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(got.back(), 7);
}

// The first byte is kept whole, so a test can check the final bit, the compression bit and the
// opcode together.
struct ServerFrame {
    uint8_t first;
    std::string payload;
};

// Walks the bytes frame by frame and reads all three length forms, without a mask, as server
// frames have none. For 81 7E 00 7E the length is 126 and the header 4, so the next frame starts
// 130 bytes on. The input must end on a frame's end, since only the two leading bytes are checked
// against its size.
std::vector<ServerFrame> splitFrames(const std::vector<uint8_t>& got) {
    std::vector<ServerFrame> frames;
    std::size_t at = 0;
    while (at + 2 <= got.size()) {
        uint64_t length = got[at + 1] & 0x7F;
        std::size_t head = 2;
        if (length == 126) {
            length = static_cast<uint64_t>(got[at + 2]) << 8 | got[at + 3];
            head = 4;
        } else if (length == 127) {
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | got[at + static_cast<std::size_t>(i)];
            head = 10;
        }
        frames.push_back({got[at], std::string(got.begin() + static_cast<long>(at + head),
                                               got.begin() + static_cast<long>(at + head + length))});
        at += head + length;
    }
    return frames;
}

// With compression negotiated: RSV1 on a message's first frame only, the
// payloads joined inflate to the message, and short single frames go as they are.
TEST(CompressedFrames, MessagesAndTheirFrames) {
    // One compressor serves all the cases in turn, so a state left over from one message would
    // show up when the next is inflated by itself.
    web::MessageDeflate deflate;
    const std::string runs(700000, 'r');
    const struct {
        const char* name;
        std::vector<std::string> texts;  // appended in turn, then one final flush
        bool compressed;
    } cases[] = {
        {"three bytes", {"abc"}, false},
        {"63 bytes", {std::string(63, 'x')}, false},
        {"64 bytes", {std::string(64, 'x')}, true},
        {"over the fragment limit", {runs.substr(0, 32768), runs.substr(0, 520000), runs.substr(0, 30000)}, true},
    };
    for (const auto& c : cases) {
        DrainedSocketPair pair;
        auto out = newBuffer();
        // Compression is a matter of the buffer: the reply compresses because its buffer holds a
        // compressor and a window size.
        out->deflate = &deflate;
        out->windowBits = 12;
        web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
        std::string whole;
        for (const std::string& t : c.texts) {
            web::appendWebSocketText(reply, t.c_str());
            whole += t;
        }
        web::flushWebSocketFrame(reply, true);
        const auto frames = splitFrames(pair.finish());
        ASSERT_FALSE(frames.empty()) << c.name;
        std::string payload;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // The opcode and the compression bit 0x40 belong to the first frame, the final bit
            // 0x80 to the last. A compressed message in a single frame therefore starts with 0xC1,
            // an uncompressed one with 0x81.
            const uint8_t opcode = i == 0 ? 0x01 : 0x00;
            const uint8_t rsv = i == 0 && c.compressed ? 0x40 : 0x00;
            const uint8_t fin = i + 1 == frames.size() ? 0x80 : 0x00;
            EXPECT_EQ(frames[i].first, fin | rsv | opcode) << c.name << " " << i;
            payload += frames[i].payload;
        }
        EXPECT_EQ(c.compressed ? webtest::rawInflate(payload) : payload, whole) << c.name;
        if (c.compressed) {
            // Repeated letters must shrink to less than a fifth; for the 64 bytes that means under
            // 12. A message merely marked as compressed but stored would fail here.
            EXPECT_LT(payload.size(), whole.size() / 5) << c.name;
        }
    }
    // A binary message in two parts: the status word leads the compressed bytes once.
    DrainedSocketPair pair;
    auto out = newBuffer();
    out->deflate = &deflate;
    out->windowBits = 9;
    uint8_t* payload = out->bytes + 36;
    web::Reply reply = web::Reply::streamed(pair.socket(), *out, true);
    std::memset(payload, 'a', 100);
    web::sendBinaryFrame(reply, payload, 100, false, 409);
    std::memset(payload, 'b', 100);
    web::sendBinaryFrame(reply, payload, 100, true, 409);
    EXPECT_FALSE(out->continuation);
    const auto frames = splitFrames(pair.finish());
    ASSERT_FALSE(frames.empty());
    // The number of frames is left open, so the final bit is masked out of the first byte; what
    // remains is the compression bit and the binary opcode 2.
    EXPECT_EQ(frames[0].first & 0x7F, 0x42);
    EXPECT_EQ(frames.back().first & 0x80, 0x80);
    std::string joined;
    for (const ServerFrame& f : frames) joined += f.payload;
    // The status bytes come out of the inflated data, so they are compressed with the payload, and
    // they stand before the first part only.
    EXPECT_EQ(webtest::rawInflate(joined), "\x01\x99" + std::string(100, 'a') + std::string(100, 'b'));
}

// A gathered reply keeps every byte until the worker sends it, and then puts
// on the wire what the same writes streamed would have.
TEST(Replies, GatheredBytesGoOutWhenSentAndEqualTheStreamedOnes) {
    // The same calls run on both kinds of reply, and the payload is placed in whichever buffer the
    // reply uses, so any difference in the bytes comes from the way of sending.
    auto write = [](web::Reply& reply) {
        web::sendHttpOkHeader(reply, "text/plain", false);
        web::appendWebSocketText(reply, "abc");
        web::flushWebSocketFrame(reply, true);
        uint8_t* payload = reply.out().bytes + 36;
        payload[0] = 'z';
        web::sendBinaryFrame(reply, payload, 1, true, 409);
    };
    for (const bool framed : {false, true}) {
        DrainedSocketPair streamedPair;
        auto out = newBuffer();
        web::Reply streamed = web::Reply::streamed(streamedPair.socket(), *out, framed);
        write(streamed);

        int fds[2];
        // A bare socket pair, because the test itself must look at the receiving end before
        // anything is sent.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::vector<uint8_t> bytes;
        auto gatherOut = newBuffer();
        web::Reply gathered = web::Reply::gathered(bytes, *gatherOut, framed);
        write(gathered);
        uint8_t probe[1];
        // With MSG_DONTWAIT an empty socket gives -1 at once instead of blocking the test.
        EXPECT_EQ(::recv(fds[1], probe, 1, MSG_DONTWAIT), -1) << "nothing on the wire before the send";
        EXPECT_TRUE(gathered.sendGathered(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        ::close(fds[0]);
        std::vector<uint8_t> got;
        uint8_t chunk[4096];
        // Reads until recv returns 0. That end of stream arrives only because the sending
        // descriptor was closed before the loop.
        for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;) got.insert(got.end(), chunk, chunk + n);
        ::close(fds[1]);
        const std::vector<uint8_t>& expected = streamedPair.finish();
        // Without this check two empty replies would count as equal.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected) << framed;
    }
}

// A cut reply drops what it gathered: the client gets the end of the stream, no part of a message.
TEST(Replies, ACutReplySendsNothingAndShutsTheSendingSide) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::vector<uint8_t> bytes;
    auto out = newBuffer();
    web::Reply reply = web::Reply::gathered(bytes, *out, true);
    web::appendWebSocketText(reply, "part");
    // The gathered bytes now hold a fragment whose message has no end, the state in which a
    // partial send would do harm.
    web::flushWebSocketFrame(reply, false);
    reply.cut();
    EXPECT_EQ(reply.write("more"), -1);
    // The call returns false, yet it still has work to do: a gathered reply learns of the socket
    // only here, so this is where the sending side is shut.
    EXPECT_FALSE(reply.sendGathered(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    uint8_t chunk[16];
    // Zero means end of stream. The sending descriptor is still open at this point, so the zero
    // comes from the shutdown and not from a close.
    EXPECT_EQ(::recv(fds[1], chunk, sizeof chunk, 0), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A streamed reply's deadline ends a send that the client does not read, at once when it has passed.
TEST(Replies, AStreamedReplyEndsAtItsDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto out = newBuffer();
    web::Reply reply = web::Reply::streamed(fds[0], *out, false, std::chrono::steady_clock::now());
    const std::vector<uint8_t> big(std::size_t{8} << 20, 'x');  // more than the socket holds
    EXPECT_EQ(reply.write(big.data(), big.size()), -1);
    // A single byte fails as well, so after a missed deadline nothing can follow a half-sent
    // reply.
    EXPECT_EQ(reply.write("y"), -1);  // the sending side is shut
    ::close(fds[0]);
    ::close(fds[1]);
}

// A peer that has gone: the send fails without SIGPIPE ending the process.
TEST(Sends, ToAClosedPeerFailAndAreNoted) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    auto out = newBuffer();
    web::Reply reply = web::Reply::streamed(fds[0], *out, true);
    web::appendWebSocketText(reply, "x");
    web::flushWebSocketFrame(reply, true);
    // The test learns of the failed flush from this flag in the buffer. A later write directly on
    // the reply has to fail too.
    EXPECT_TRUE(out->sendFailed);
    EXPECT_EQ(reply.write("y"), -1);
    ::close(fds[0]);
}

}  // namespace
