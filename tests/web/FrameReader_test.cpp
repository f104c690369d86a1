// SPDX-License-Identifier: GPL-3.0-or-later
// The resumable frame reader: bytes cut anywhere give the same units as the
// bytes whole, and a unit is reported only once its last byte is in.
#include "web/server/WebSocketFrames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/web/support/FrameCases.h"
#include "tests/web/support/ScriptedSource.h"
#include "web/server/MessageDeflate.h"

namespace {

using web::FrameReader;

struct Unit {
    FrameReader::Event event;
    std::string bytes;  // message, control payload, or the close status as two bytes
    bool compressed;
    bool operator==(const Unit&) const = default;
};

// The units of `pieces` fed in turn, until the reader fails or a close comes.
std::vector<Unit> units(const std::vector<std::string>& pieces, bool deflate, bool testMode = false) {
    static std::unique_ptr<uint8_t[]> store(new uint8_t[web::MessageDeflate::kInputSize]);
    FrameReader reader;
    reader.begin(store.get(), web::kMessageLimit, deflate ? store.get() : nullptr, web::MessageDeflate::kInputSize,
                 testMode);
    std::vector<Unit> out;
    for (const std::string& piece : pieces) {
        const auto* data = reinterpret_cast<const uint8_t*>(piece.data());
        std::size_t at = 0;
        for (;;) {
            at += reader.feed(data + at, piece.size() - at);
            const FrameReader::Event event = reader.event();
            if (event == FrameReader::Event::None) break;
            std::string bytes;
            if (event == FrameReader::Event::Message) {
                bytes.assign(reinterpret_cast<const char*>(reader.message()), reader.messageSize());
            } else if (event == FrameReader::Event::Fail) {
                bytes = {static_cast<char>(reader.status() >> 8), static_cast<char>(reader.status() & 0xFF)};
            } else {
                bytes.assign(reinterpret_cast<const char*>(reader.control()), reader.controlSize());
            }
            out.push_back({event, bytes, reader.compressed()});
            if (event == FrameReader::Event::Fail || event == FrameReader::Event::Close) return out;
            reader.next();
        }
    }
    return out;
}

TEST(ResumableFrameReader, EveryCutGivesTheUnitsOfTheWhole) {
    for (const webtest::FrameCase& c : webtest::frameCases()) {
        const std::vector<Unit> whole = units({c.frames}, c.deflate);
        ASSERT_FALSE(whole.empty()) << c.name;
        for (std::size_t cut = 0; cut <= c.frames.size(); ++cut) {
            EXPECT_EQ(units({c.frames.substr(0, cut), c.frames.substr(cut)}, c.deflate), whole)
                << c.name << " cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char b : c.frames) bytes.emplace_back(1, b);
        EXPECT_EQ(units(bytes, c.deflate), whole) << c.name << " byte by byte";
    }
}

TEST(ResumableFrameReader, AUnitIsReportedOnlyWithItsLastByte) {
    // A fragmented text with a ping among its frames, then a final text.
    const std::string frames = webtest::clientFrameWith(0x01, "ab") + webtest::clientFrame(9, "p") +
                               webtest::clientFrameWith(0x80, "cd") + webtest::clientFrame(1, "e");
    const std::size_t pingEnd = 8 + 7, messageEnd = pingEnd + 8, end = frames.size();
    FrameReader reader;
    std::unique_ptr<uint8_t[]> store(new uint8_t[web::MessageDeflate::kInputSize]);
    reader.begin(store.get(), web::kMessageLimit, nullptr, 0, false);
    const auto* data = reinterpret_cast<const uint8_t*>(frames.data());
    std::size_t at = 0;
    std::vector<std::pair<std::size_t, FrameReader::Event>> seen;
    for (std::size_t i = 0; i < end; ++i) {
        EXPECT_EQ(reader.midUnit(), at != 0 && at != messageEnd) << i;
        at += reader.feed(data + at, i + 1 - at);
        if (reader.event() != FrameReader::Event::None) {
            seen.emplace_back(i + 1, reader.event());
            EXPECT_EQ(reader.inMessage(), i + 1 == pingEnd) << i;
            reader.next();
        }
    }
    const std::vector<std::pair<std::size_t, FrameReader::Event>> expected = {
        {pingEnd, FrameReader::Event::Ping}, {messageEnd, FrameReader::Event::Message}, {end, FrameReader::Event::Message}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(at, end);
}

TEST(ResumableFrameReader, NothingIsTakenWhileAUnitWaits) {
    const std::string two = webtest::clientFrame(1, "one") + webtest::clientFrame(1, "two");
    FrameReader reader;
    std::unique_ptr<uint8_t[]> store(new uint8_t[web::MessageDeflate::kInputSize]);
    reader.begin(store.get(), web::kMessageLimit, nullptr, 0, false);
    const auto* data = reinterpret_cast<const uint8_t*>(two.data());
    EXPECT_EQ(reader.feed(data, two.size()), 9u);  // 6 head bytes and "one"
    EXPECT_EQ(reader.feed(data + 9, two.size() - 9), 0u);
    reader.next();
    EXPECT_EQ(reader.feed(data + 9, two.size() - 9), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.message()), reader.messageSize()), "two");
}

// A bad byte fails the text when it comes, not when the message ends; a
// sequence left open fails with the message's last byte. Offsets counted by
// hand: a short client frame has 6 head bytes.
TEST(ResumableFrameReader, TextFailsAtTheByteThatMakesItBad) {
    struct Case {
        const char* name;
        std::string frames;
        std::size_t failsAfter;  // bytes fed when the reader fails with 1007
    };
    const Case cases[] = {
        {"in the first fragment", webtest::clientFrameWith(0x01, "a\xFF" "b") + webtest::clientFrame(0, "cd"), 8},
        {"in the middle fragment",
         webtest::clientFrameWith(0x01, "ab") + webtest::clientFrameWith(0x00, "\xC3(") + webtest::clientFrame(0, "e"),
         8 + 8},
        {"in the last fragment", webtest::clientFrameWith(0x01, "ab") + webtest::clientFrame(0, "c\xED\xA0z"), 8 + 9},
        {"a sequence cut at the end", webtest::clientFrameWith(0x01, "a\xF0") + webtest::clientFrame(0, "\x9F\x98"),
         8 + 8},
    };
    std::unique_ptr<uint8_t[]> store(new uint8_t[web::MessageDeflate::kInputSize]);
    for (const Case& c : cases) {
        FrameReader reader;
        reader.begin(store.get(), web::kMessageLimit, nullptr, 0, false);
        const auto* data = reinterpret_cast<const uint8_t*>(c.frames.data());
        std::size_t fed = 0;
        while (fed < c.frames.size() && reader.event() == FrameReader::Event::None) fed += reader.feed(data + fed, 1);
        EXPECT_EQ(reader.event(), FrameReader::Event::Fail) << c.name;
        EXPECT_EQ(reader.status(), 1007) << c.name;
        EXPECT_EQ(fed, c.failsAfter) << c.name;
    }
}

TEST(ResumableFrameReader, TestModeMessagesCutAnywhere) {
    const std::string two = std::string("\x88\x05", 2) + "KKKK" + "/update1" + webtest::clientFrame(8, "/json-1/");
    const std::vector<Unit> expected = {{FrameReader::Event::Message, "/update1", false},
                                        {FrameReader::Event::Message, "/json-1/", false}};
    for (std::size_t cut = 0; cut <= two.size(); ++cut) {
        EXPECT_EQ(units({two.substr(0, cut), two.substr(cut)}, false, true), expected) << cut;
    }
}

}  // namespace
