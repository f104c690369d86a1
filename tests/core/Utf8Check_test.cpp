// SPDX-License-Identifier: GPL-3.0-or-later
// The UTF-8 check: well-formed texts pass and every other fails, the same
// whether the bytes come whole, cut in two anywhere, or byte by byte.
#include "core/Utf8Check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fed in the given pieces: false when a piece is refused or a sequence is left open.
bool check(const std::string& text, std::size_t cut) {
    // One checker takes both pieces, so a sequence split by the cut has to carry over from the
    // first feed to the second.
    utf8::Utf8Checker checker;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const bool first = checker.feed(bytes, cut);
    const bool second = checker.feed(bytes + cut, text.size() - cut);
    EXPECT_TRUE(first || !second) << "a piece after a refused one passed";
    // Only the second result is needed, since a refusal must last. complete() catches a text
    // ending inside a sequence, such as E2 82 without its third byte.
    return second && checker.complete();
}

bool byteByByte(const std::string& text) {
    utf8::Utf8Checker checker;
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        // Leaves at the first refused byte, so what follows a refusal is tested by check alone.
        if (!checker.feed(&b, 1)) return false;
    }
    return checker.complete();
}

TEST(Utf8Check, WellFormedTextsOnlyWhereverTheyAreCut) {
    struct Case {
        const char* name;
        // A std::string with an explicit length where needed, because a plain pointer would end
        // the text at the embedded NUL.
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF", true},
        {"three bytes, lowest and highest", "\xE0\xA0\x80\xEF\xBF\xBF", true},
        {"the last before the surrogates", "\xED\x9F\xBF", true},
        {"the first after them", "\xEE\x80\x80", true},
        {"four bytes, lowest and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"a lone continuation byte", "a\x80", false},
        {"C0 and C1 leads (overlong)", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"a lead without its continuation", "\xC3(", false},
        {"a sequence cut at the end", "ab\xE2\x82", false},
        {"four bytes cut after three", "\xF0\x9F\x98", false},
        {"a good text after a bad byte", "\x80" "abc", false},
    };
    for (const Case& c : cases) {
        // The cut runs up to and including the size, so either piece can be empty. A three-byte
        // text gets four cuts, and the empty text still gets one.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) EXPECT_EQ(check(c.text, cut), c.valid) << c.name << " " << cut;
        EXPECT_EQ(byteByByte(c.text), c.valid) << c.name;
        EXPECT_EQ(utf8::isUtf8(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.valid) << c.name;
    }
}

TEST(Utf8Check, SequenceLengthAtTheStart) {
    struct Case {
        std::string text;
        // Length of the sequence the text begins with, whatever follows it: C3 A9 z gives 2.
        // ASCII, an empty text and a broken or unfinished sequence all give 0.
        int length;
    };
    const Case cases[] = {
        {"", 0}, {"a", 0}, {"\xC3\xA9z", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80\x80", 4},
        {"\xE2\x82", 0}, {"\xED\xA0\x80", 0}, {"\x80", 0}, {"\xC3" "a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8::utf8SequenceLength(c.text), c.length) << c.text.size();
}

}  // namespace
