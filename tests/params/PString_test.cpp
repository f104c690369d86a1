// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PString.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "params/ParamTree.h"

using namespace std::string_literals;

namespace {

TEST(PStringTest, DefaultIsCutToTheMaximumLength) {
    PString host(nullptr, 4317, 4, "127.0.0.1");
    EXPECT_EQ(host.typeCode, TypeString);
    EXPECT_EQ(host.maxLength, 4);
    EXPECT_EQ(host.text(), "127.");
    EXPECT_EQ(host.savedText(), "127.");
    EXPECT_TRUE(host.isDefault());
    EXPECT_FALSE(host.isPassword());

    PString empty(nullptr, 6760, 256, nullptr);
    EXPECT_EQ(empty.text(), "");
}

TEST(PStringTest, SetTextComparesAndRefusesTextsLongerThanTheMaximum) {
    PString key(nullptr, 5350, 8, "abcdefgh");
    // Longer than eight bytes: refused whole, never cut to its first eight.
    EXPECT_FALSE(key.setText("abcdefghXYZ"));
    EXPECT_FALSE(key.setText("0123456789"));
    EXPECT_EQ(key.text(), "abcdefgh");
    EXPECT_EQ(key.valueChanged[0].load(), 0);

    EXPECT_TRUE(key.setText("short"));
    EXPECT_EQ(key.text(), "short");
    EXPECT_FALSE(key.setText("short"));
    EXPECT_TRUE(key.setText(""));
    EXPECT_EQ(key.text(), "");

    // A text of exactly the maximum length is kept whole.
    EXPECT_TRUE(key.setText("ABCDEFGH"));
    EXPECT_EQ(key.text(), "ABCDEFGH");

    // A C string ends at its NUL byte.
    EXPECT_TRUE(key.setText("ab\0cd"s));
    EXPECT_EQ(key.text(), "ab");
}

// Every way in (setText for the frames pages, setValueText for the API, the
// pages and the settings file) refuses a text one byte too long, and keeps the
// held one; blanks around a stored text do not count, as they are dropped.
TEST(PStringTest, TextsLongerThanTheMaximumAreRefusedByEveryWriter) {
    struct Case {
        const char* name;
        int maxLength;
        std::string text;
        bool fits;
    };
    const auto list = [](size_t blanks) { return "10.0.0.1" + std::string(blanks, ' ') + "127.0.0.3/32"; };
    const Case cases[] = {
        {"allow-list of 1025 bytes", 1024, list(1005), false},
        {"allow-list of 1024 bytes", 1024, list(1004), true},
        {"host name of 65 bytes", 64, std::string(65, 'h'), false},
        {"host name of 80 bytes", 64, std::string(80, 'h'), false},
        {"host name of 64 bytes", 64, std::string(64, 'h'), true},
        {"blanks around it do not count", 4, "  abcd\t", true},
        {"one multi-byte character over", 4, "abc\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PString viaText(nullptr, 4317, c.maxLength, "old");
        PString viaValue(nullptr, 4317, c.maxLength, "old");
        viaText.keyName = viaValue.keyName = "Host";  // a stored text: blanks around it go
        EXPECT_EQ(viaText.setText(c.text), c.fits);
        EXPECT_EQ(viaValue.setValueText(0, c.text), c.fits ? SetResult::Changed : SetResult::Rejected);
        EXPECT_EQ(viaValue.lengthFault(c.text).empty(), c.text.size() <= size_t(c.maxLength));
        if (!c.fits) {
            EXPECT_EQ(viaText.text(), "old");
            EXPECT_EQ(viaValue.text(), "old");
        }
    }
    PString allowList(nullptr, 4121, 1024, "127.0.0.1");
    EXPECT_EQ(allowList.lengthFault(std::string(1025, 'x')), "1025 bytes, more than the 1024 allowed");
    EXPECT_EQ(allowList.lengthFault(std::string(1024, 'x')), "");
}

TEST(PStringTest, LineBreaksAreRefused) {
    PString host(nullptr, 4318, 64, "old");
    for (const std::string& text : {"a\rb"s, "a\nb"s, "\n"s, "host\r\n[Other]\r\nkey=1"s, "x\r"s}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(host.setText(text));
        EXPECT_EQ(host.setValueText(0, text), SetResult::Rejected);
        EXPECT_EQ(host.text(), "old");
    }
    // Also past the maximum length: the file must never see one.
    PString shortText(nullptr, 4319, 3, "old");
    EXPECT_FALSE(shortText.setText("abcd\nefg"));
    EXPECT_EQ(shortText.text(), "old");
}

TEST(PStringTest, PatternIsSearchedForInTheWholeText) {
    PString digits(nullptr, 13025, 4, "0", "[0-9]");
    struct Case {
        const char* text;
        bool stored;
        const char* after;
    };
    const Case cases[] = {
        {"abc", false, "0"},   // no digit anywhere
        {"ab1c", true, "ab1c"},  // found in the middle
        {"wxyz9", false, "ab1c"}, // longer than the maximum: refused whole
        {"", false, "ab1c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(digits.setText(c.text), c.stored);
        EXPECT_EQ(digits.text(), c.after);
    }

    PString anchored(nullptr, 4121, 64, "ab", "^ab");
    EXPECT_FALSE(anchored.setText("xab"));
    EXPECT_TRUE(anchored.setText("abx"));
    EXPECT_EQ(anchored.setValueText(0, "zab"), SetResult::Rejected);
    EXPECT_EQ(anchored.text(), "abx");
}

TEST(PStringTest, InvalidPatternThrowsNamingTheId) {
    try {
        PString bad(nullptr, 4121, 64, "", "([");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("4121"), std::string::npos) << error.what();
    }
}

TEST(PStringTest, ValueTextResults) {
    PString name(nullptr, 6760, 5, "tty");
    EXPECT_EQ(name.getValueCount(), 1);
    EXPECT_EQ(name.getValueText(0), "tty");
    EXPECT_EQ(name.getValueText(1), std::nullopt);
    EXPECT_EQ(name.setValueText(0, "tty"), SetResult::Unchanged);
    EXPECT_EQ(name.setValueText(0, "ttyS0"), SetResult::Changed);
    EXPECT_EQ(name.getValueText(0), "ttyS0");
    EXPECT_EQ(name.setValueText(0, "ttyS01"), SetResult::Rejected);  // one byte over
    EXPECT_EQ(name.setValueText(0, "a\0b"s), SetResult::Rejected);
    EXPECT_EQ(name.setValueText(1, "x"), SetResult::Rejected);
    EXPECT_EQ(name.getValueText(0), "ttyS0");
}

TEST(PStringTest, DisplayTextAndPassword) {
    Application app;
    ParamTree tree(&app);
    auto* password = tree.add(std::make_unique<PString>(&app, 11284, 128, "secret"));
    password->addTemplate("New password|%s");
    EXPECT_STREQ(password->getDisplayText(5, 0), "New password|secret");

    password->password.store(1);
    EXPECT_TRUE(password->isPassword());
    EXPECT_STREQ(password->getDisplayText(5, 0), "New password|");
    // The settings text is not a display text: it keeps the value.
    EXPECT_EQ(password->getValueText(0), "secret");
    EXPECT_EQ(password->getDisplayText(5, 1), nullptr);

    // A '%' in the text is printed, not read as a conversion.
    password->password.store(0);
    password->setText("100%s%d");
    EXPECT_STREQ(password->getDisplayText(5, 0), "New password|100%s%d");
}

// The restores themselves: RestoreContract in Param_test.cpp.
TEST(PStringTest, SavedTextFollowsTheMarkAndTheFactoryRestore) {
    PString host(nullptr, 4317, 64, "default", "^d");
    host.setText("changed");  // refused by the pattern
    EXPECT_EQ(host.text(), "default");
    host.setText("different");
    host.markValueSaved();
    EXPECT_EQ(host.savedText(), "different");
    host.restore(RestoreKind::Factory);
    EXPECT_EQ(host.savedText(), "default");
}

}  // namespace
