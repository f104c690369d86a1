// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/MessageDeflate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/web/support/FrameCases.h"

namespace {

using web::MessageDeflate;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

struct Inflated {
    MessageDeflate::Inflated result;
    std::string text;
};

Inflated inflateWith(MessageDeflate& d, const std::string& data, std::size_t limit = web::kMessageLimit) {
    std::string out(limit + 1, '\0');
    std::size_t produced = 0;
    const auto result = d.inflateMessage(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<uint8_t*>(out.data()), limit, produced);
    out.resize(std::min(produced, out.size()));
    return {result, out};
}

// The worked examples of RFC 7692 section 7.2.3, and data that is not a whole message.
TEST(MessageDeflate, InflatesWholeMessagesOnly) {
    const std::string hello = "Hello";
    const std::string big(32768, 'a');
    const struct {
        const char* name;
        std::string data;
        MessageDeflate::Inflated result;
        std::string text;
    } cases[] = {
        {"compressed", bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}), MessageDeflate::Inflated::Ok, hello},
        {"stored block", bytes({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00}),
         MessageDeflate::Inflated::Ok, hello},
        {"final block", bytes({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00}), MessageDeflate::Inflated::Ok, hello},
        {"two blocks", bytes({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00}),
         MessageDeflate::Inflated::Ok, hello},
        {"empty message", bytes({0x00}), MessageDeflate::Inflated::Ok, ""},
        {"the limit", webtest::rawDeflate(big), MessageDeflate::Inflated::Ok, big},
        {"one byte over the limit", webtest::rawDeflate(big + "a"), MessageDeflate::Inflated::TooLarge, ""},
        {"reserved block type", bytes({0xff, 0xff, 0xff}), MessageDeflate::Inflated::Malformed, ""},
        {"block cut short", bytes({0xf2, 0x48, 0xcd}), MessageDeflate::Inflated::Malformed, ""},
        {"stored length that does not match", bytes({0x00, 0x05, 0x00, 0x00, 0x00, 0x48}),
         MessageDeflate::Inflated::Malformed, ""},
    };
    MessageDeflate d;
    ASSERT_TRUE(d.ready());
    for (const auto& c : cases) {
        const Inflated r = inflateWith(d, c.data);
        EXPECT_EQ(r.result, c.result) << c.name;
        if (c.result == MessageDeflate::Inflated::Ok) {
            EXPECT_EQ(r.text, c.text) << c.name;
        }
    }
}

struct Piece {
    std::string bytes;
    bool first;
    bool last;
};

void collect(void* context, uint8_t* data, std::size_t size, bool first, bool last) {
    static_cast<std::vector<Piece>*>(context)->push_back({std::string(reinterpret_cast<char*>(data), size), first, last});
}

std::vector<Piece> deflateParts(MessageDeflate& d, const std::vector<std::string>& parts, int windowBits = 12) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(d.deflatePart(reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size(), i == 0,
                                  i + 1 == parts.size(), windowBits, collect, &pieces));
    }
    return pieces;
}

std::string joined(const std::vector<Piece>& pieces) {
    std::string all;
    for (const Piece& p : pieces) all += p.bytes;
    return all;
}

TEST(MessageDeflate, HelloCompressesAsTheRfcShows) {
    MessageDeflate d;
    const auto pieces = deflateParts(d, {"Hello"});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bytes, bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
    EXPECT_TRUE(pieces[0].first);
    EXPECT_TRUE(pieces[0].last);
    // No context is taken over: the same message compresses the same way again.
    EXPECT_EQ(joined(deflateParts(d, {"Hello"})), pieces[0].bytes);
}

TEST(MessageDeflate, MessagesInPartsComeBackWhole) {
    std::mt19937 random(7);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string runs = std::string(200000, 'x') + "tail";
    const struct {
        const char* name;
        std::vector<std::string> parts;
        int windowBits;
    } cases[] = {
        {"one part", {runs}, 12},
        {"an empty last part", {"Hello", ""}, 12},
        {"noise over several pieces", {noise.substr(0, 100000), noise.substr(100000)}, 12},
        {"noise, smallest window", {noise}, 9},
        {"three parts, widest window", {runs, noise, runs}, 15},
    };
    MessageDeflate d;
    for (const auto& c : cases) {
        const auto pieces = deflateParts(d, c.parts, c.windowBits);
        ASSERT_FALSE(pieces.empty()) << c.name;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].first, i == 0) << c.name;
            EXPECT_EQ(pieces[i].last, i + 1 == pieces.size()) << c.name;
            EXPECT_LE(pieces[i].bytes.size(), MessageDeflate::kPieceSize) << c.name;
        }
        std::string whole;
        for (const std::string& p : c.parts) whole += p;
        EXPECT_EQ(webtest::rawInflate(joined(pieces)), whole) << c.name;
    }
    // A message left unfinished does not leak into the next one.
    std::vector<Piece> ignored;
    d.deflatePart(reinterpret_cast<const uint8_t*>(runs.data()), runs.size(), true, false, 12, collect, &ignored);
    EXPECT_EQ(joined(deflateParts(d, {"Hello"})), bytes({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
}

TEST(MessageDeflate, OffersAndAnswers) {
    const std::string base = "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                             "client_no_context_takeover";
    const struct {
        const char* headers;
        std::string answer;  // empty: declined
        int windowBits;
    } cases[] = {
        {"", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate\r\n", base + "\r\n", 15},
        {"sec-websocket-extensions:permessage-deflate; client_max_window_bits\r\n", base + "\r\n", 15},
        {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=9; client_no_context_takeover\r\n",
         base + "\r\n", 15},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n", base + "\r\n", 15},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10\r\n",
         base + "; server_max_window_bits=10\r\n", 10},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=\"9\"\r\n",
         base + "; server_max_window_bits=9\r\n", 9},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=15\r\n",
         base + "; server_max_window_bits=15\r\n", 15},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8, permessage-deflate\r\n",
         base + "\r\n", 15},
        {"Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\nSec-WebSocket-Extensions: permessage-deflate\r\n",
         base + "\r\n", 15},
        {"Sec-WebSocket-Extensions: permessage-deflate; foo\r\n", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; server_no_context_takeover\r\n",
         "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover=1\r\n", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits\r\n", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=010\r\n", "", 0},
        {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=16\r\n", "", 0},
        {"Sec-WebSocket-Extensions: deflate-frame\r\n", "", 0},
        {"\r\nSec-WebSocket-Extensions: permessage-deflate\r\n", "", 0},  // behind the head's end
    };
    for (const auto& c : cases) {
        const std::string head = std::string("GET / HTTP/1.1\r\nHost: h\r\n") + c.headers + "\r\n";
        web::WebSocketLink link;
        char line[160] = "unchanged";
        const bool accepted = web::acceptDeflateOffer(head, link, line);
        EXPECT_EQ(accepted, !c.answer.empty()) << c.headers;
        EXPECT_EQ(link.deflate, accepted) << c.headers;
        if (!accepted) continue;
        EXPECT_EQ(std::string(line), c.answer) << c.headers;
        EXPECT_EQ(link.windowBits, c.windowBits) << c.headers;
    }
}

}  // namespace
