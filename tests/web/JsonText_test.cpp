// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/JsonText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Pieces {
    std::vector<std::string> list;
    static void take(void* context, const char* piece) { static_cast<Pieces*>(context)->list.emplace_back(piece); }
    std::string joined() const {
        std::string all;
        for (const std::string& p : list) all += p;
        return all;
    }
};

std::string escaped(const std::string& text, bool lineBreaksAsNewline = false) {
    Pieces pieces;
    web::JsonTextWriter w(Pieces::take, &pieces);
    w.text(text, lineBreaksAsNewline);
    w.flush();
    return pieces.joined();
}

// The text of a JSON string as read, or "fault <word>".
std::string read(std::string quoted) {
    const char* fault = web::readJsonStringInPlace(quoted.data(), quoted.data() + quoted.size());
    return fault ? std::string("fault ") + fault : std::string(quoted.c_str());
}

// UTF-8 worked out by hand from the code points (RFC 3629).
TEST(JsonStringReader, EscapesAndSurrogatePairs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {R"(a\"b)", "a\"b"},
        {R"(\\)", "\\"},
        {R"(\/)", "/"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\u0031\u0037)", "17"},
        {R"(\u007F)", "\x7F"},
        {R"(\u00e9)", "\xC3\xA9"},          // U+00E9
        {R"(\u00E9t\u00e9)", "\xC3\xA9t\xC3\xA9"},
        {R"(\u07FF)", "\xDF\xBF"},          // the last of two bytes
        {R"(\u0800)", "\xE0\xA0\x80"},      // the first of three
        {R"(\u20AC)", "\xE2\x82\xAC"},      // U+20AC
        {R"(\uFFFF)", "\xEF\xBF\xBF"},
        {R"(\ud83d\udce1)", "\xF0\x9F\x93\xA1"},  // U+1F4E1 as a pair
        {R"(\uD800\uDC00)", "\xF0\x90\x80\x80"},  // U+10000
        {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"raw \xC3\xA9 stays", "raw \xC3\xA9 stays"},
        {"", ""},
        {R"(\x)", "fault ERROR_INVALID_ESCAPE"},
        {R"(\')", "fault ERROR_INVALID_ESCAPE"},
        {R"(\U0031)", "fault ERROR_INVALID_ESCAPE"},
        {R"(\u12)", "fault ERROR_INVALID_ESCAPE"},
        {R"(\u12G4)", "fault ERROR_INVALID_ESCAPE"},
        {R"(a\)", "fault ERROR_INVALID_ESCAPE"},
        {R"(\ud800)", "fault ERROR_LONE_SURROGATE"},
        {R"(\ud800x)", "fault ERROR_LONE_SURROGATE"},
        {R"(\ud800\u0041)", "fault ERROR_LONE_SURROGATE"},
        {R"(\ud800\ud800)", "fault ERROR_LONE_SURROGATE"},
        {R"(\udc00)", "fault ERROR_LONE_SURROGATE"},
        {R"(\udfff\ud800)", "fault ERROR_LONE_SURROGATE"},
        {R"(\u0000)", "fault ERROR_NUL_IN_TEXT"},
    };
    for (const auto& [quoted, expected] : cases) EXPECT_EQ(read(quoted), expected) << quoted;
}

TEST(JsonTextWriter, EscapesAndRecodes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\"\\/", "\\\"\\\\/"},
        {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\xB5s", "\xC2\xB5s"},                          // Latin-1 micro sign
        {"\xC2\xB5", "\xC2\xB5"},                        // already UTF-8
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\x80", "\xC3\x80\xC2\x80"},                // overlong: two Latin-1 bytes
        {"\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},    // overlong three-byte form
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},    // a surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // beyond U+10FFFF
        {"\xE2\x82", "\xC3\xA2\xC2\x82"},                // cut short at the end
        {"\xC3\x41", "\xC3\x83" "A"},                    // lead without continuation
        {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
    EXPECT_EQ(escaped("a\r\nb", true), "a\\n\\nb");
}

TEST(JsonTextWriter, LongTextLeavesInBoundedPiecesWithNothingLost) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += i % 3 == 0 ? "\"" : i % 3 == 1 ? "\xB5" : "\x01";
    Pieces pieces;
    web::JsonTextWriter w(Pieces::take, &pieces);
    w.raw("[\"");
    w.text(text);
    w.raw("\"]");
    w.flush();
    ASSERT_GT(pieces.list.size(), 2u);
    for (const std::string& p : pieces.list) EXPECT_LE(p.size(), web::JsonTextWriter::kPieceSize);
    std::string expected = "[\"";
    for (int i = 0; i < 20000; ++i) expected += i % 3 == 0 ? "\\\"" : i % 3 == 1 ? "\xC2\xB5" : "\\u0001";
    expected += "\"]";
    EXPECT_EQ(pieces.joined(), expected);
}

TEST(JsonTextWriter, FormatAndRawKeepTheirOrder) {
    Pieces pieces;
    web::JsonTextWriter w(Pieces::take, &pieces);
    w.raw("{ ");
    w.format("\"%d\": \"%f\"", 542, 0.5);
    w.raw(std::string(3 * web::JsonTextWriter::kPieceSize, ' '));
    w.raw(" }");
    w.flush();
    w.flush();  // nothing more
    EXPECT_EQ(pieces.joined(), "{ \"542\": \"0.500000\"" + std::string(3 * web::JsonTextWriter::kPieceSize, ' ') + " }");
    EXPECT_EQ(pieces.list.size(), 4u);
}

}  // namespace
