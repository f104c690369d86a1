// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PBool.h"

#include <gtest/gtest.h>

#include <string>

#include "params/ParamTree.h"

namespace {

// Checks how an on/off parameter is built, set by value or by text, and shown. Setters report
// whether they changed anything, so the steps of a test build on the value left by the step
// before. Only the display test needs a tree, whose scratch buffers receive the formatted text.
TEST(PBoolTest, BuildsWithItsTypeAndStyle) {
    struct Case {
        int style;
        int kept;
    };
    // Styles 0 and 1 are kept; others, such as 2 and -1, become 0.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.style);
        PBool flag(nullptr, 524, true, c.style);
        EXPECT_EQ(flag.typeCode, TypeBool);
        EXPECT_EQ(flag.style, c.kept);
        EXPECT_TRUE(flag.value());
        EXPECT_TRUE(flag.savedValue());
        EXPECT_EQ(flag.showInverted.load(), 0);
    }
}

TEST(PBoolTest, SetValueReportsOnlyChanges) {
    PBool flag(nullptr, 5349, false);
    EXPECT_FALSE(flag.setValue(false));
    EXPECT_TRUE(flag.setValue(true));
    EXPECT_TRUE(flag.value());
    EXPECT_FALSE(flag.setValue(true));
    EXPECT_TRUE(flag.setValue(false));
    EXPECT_FALSE(flag.value());
}

TEST(PBoolTest, ValueTextIsExactlyOneOrZero) {
    PBool flag(nullptr, 6679, false);
    EXPECT_EQ(flag.getValueText(0), "0");
    EXPECT_EQ(flag.getValueCount(), 1);
    EXPECT_EQ(flag.getValueText(1), std::nullopt);

    struct Case {
        const char* text;
        SetResult result;
        bool value;
    };
    // Run in order on one flag: the first "1" changes it, the second finds it set, "0" clears it,
    // and each rejected text must then leave it off.
    const Case cases[] = {
        {"1", SetResult::Changed, true},    {"1", SetResult::Unchanged, true}, {"0", SetResult::Changed, false},
        {"true", SetResult::Rejected, false}, {"yes", SetResult::Rejected, false}, {" 1", SetResult::Rejected, false},
        {"1 ", SetResult::Rejected, false},  {"01", SetResult::Rejected, false},  {"", SetResult::Rejected, false},
        {"2", SetResult::Rejected, false},   {"-1", SetResult::Rejected, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(flag.setValueText(0, c.text), c.result);
        EXPECT_EQ(flag.value(), c.value);
        EXPECT_EQ(flag.getValueText(0), c.value ? "1" : "0");
    }
    // The text is valid, but the only value has index 0.
    EXPECT_EQ(flag.setValueText(1, "1"), SetResult::Rejected);
    EXPECT_FALSE(flag.value());
}

TEST(PBoolTest, DisplayTextFillsYesOrNo) {
    Application app;
    ParamTree tree(&app);
    auto* flag = tree.add(std::make_unique<PBool>(&app, 4217, true, 1));
    flag->addTemplate("On|%s");
    // The doubled percent sign comes out as a single one, as in printf.
    flag->addTemplate("Enabled, 100%%|%s");
    EXPECT_STREQ(flag->getDisplayText(3, 0), "On|YES");
    flag->setValue(false);
    EXPECT_STREQ(flag->getDisplayText(3, 0), "On|NO");
    EXPECT_STREQ(flag->getDisplayText(4, 1), "Enabled, 100%|NO");
    // The result points into client 3's scratch buffer, so that client's next display text
    // overwrites it.
    EXPECT_EQ(flag->getDisplayText(3, 0), tree.scratch(3));
    EXPECT_EQ(flag->getDisplayText(3, 2), nullptr);
    // Client indexes outside the slots, here 32 and -1, give null.
    EXPECT_EQ(flag->getDisplayText(32, 0), nullptr);
    EXPECT_EQ(flag->getDisplayText(-1, 0), nullptr);
}

}  // namespace
