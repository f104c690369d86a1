// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PEnum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "params/ParamTree.h"
#include "tests/support/Files.h"

namespace {

// Two options share the value 20 and two share the text "dup".
const std::vector<EnumOption> kOptions{
    {10, "ten", "Ten"}, {20, "dup", "Twenty A"}, {20, "dup", "Twenty B"}, {30, "thirty", "Thirty"}};
// Number of entries in kOptions, to be kept in step with it. Valid indexes run from 0 to 3, so
// index 4 is one past the last option, the place the extra item takes.
constexpr int kCount = 4;

// What a caller can observe of a selection. The index can equal kCount when the extra item is
// selected, and the value then reads kExtraValue instead of an option's value.
struct Selection {
    int index;
    bool extra;
    int32_t value;
};

// Uses EXPECT so that a mismatch in one part still reports the other two. Failures point at these
// lines and not at the caller, which is why the table loop in SetValueCases sets a SCOPED_TRACE.
void expectSelection(const PEnum& e, Selection want) {
    EXPECT_EQ(e.getSelectedIndex(), want.index);
    EXPECT_EQ(e.isExtraActive(), want.extra);
    EXPECT_EQ(e.getSelectedValue(), want.value);
}

// The constructor looks the default up by value. With 20 both index 1 and index 2 match and the
// later one wins. An unknown default such as 99 lands on index 0 and so reads 10, unless the extra
// item is allowed, which then becomes active at index 4.
TEST(PEnumTest, ConstructionSelectsTheDefault) {
    PEnum plain(nullptr, 6682, &kOptions, 30);
    EXPECT_EQ(plain.typeCode, TypeEnum);
    expectSelection(plain, {3, false, 30});
    EXPECT_TRUE(plain.isDefault());

    PEnum lastOfTwo(nullptr, 6682, &kOptions, 20);
    expectSelection(lastOfTwo, {2, false, 20});

    PEnum unknownDefault(nullptr, 6682, &kOptions, 99);
    expectSelection(unknownDefault, {0, false, 10});

    PEnum extraDefault(nullptr, 6682, &kOptions, 99, true);
    expectSelection(extraDefault, {kCount, true, PEnum::kExtraValue});

    // Without a list there is no option to read, so the value is kExtraValue even though the extra
    // item is inactive. The declared default -1 is not returned.
    PEnum noList(nullptr, 6759, nullptr, -1);
    expectSelection(noList, {0, false, PEnum::kExtraValue});
}

// Each row gets a new PEnum, so rows can be reordered or added freely. The start value is applied
// first and only the second setValue call is judged.
TEST(PEnumTest, SetValueCases) {
    struct Case {
        const char* name;
        bool allowExtra;
        int32_t start;       // value set first (after the factory default 30)
        int32_t argument;
        bool changed;
        Selection after;
    };
    const Case cases[] = {
        // An option with the value: the last of several wins, the extra item goes.
        {"found", false, 10, 30, true, {3, false, 30}},
        {"found, last of two", false, 10, 20, true, {2, false, 20}},
        {"found, already selected", false, 20, 20, false, {2, false, 20}},
        // Not found with the extra item allowed: it becomes active, the index stays.
        {"extra allowed", true, 10, 99, true, {0, true, PEnum::kExtraValue}},
        {"extra allowed, already active", true, 99, 98, false, {3, true, PEnum::kExtraValue}},
        // Not found otherwise: back to the option with the factory-default value.
        {"fallback to factory value", false, 10, 99, true, {3, false, 30}},
        {"fallback, already there", false, 30, 99, false, {3, false, 30}},
        // -9999 without an active extra item is just an unknown value.
        {"-9999 without extra item", false, 10, PEnum::kExtraValue, true, {3, false, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The factory default 30 sits at index 3. That explains the row with start 99 and the
        // extra item allowed: 99 activates the extra item without moving the index, so 3 is still
        // there afterwards.
        PEnum e(nullptr, 4653, &kOptions, 30, c.allowExtra);
        e.setValue(c.start);
        // Setting the start value may already have raised this flag. It is cleared so that the
        // check below sees only the effect of the tested call.
        e.valueChanged[0].store(0);
        EXPECT_EQ(e.setValue(c.argument), c.changed);
        expectSelection(e, c.after);
        // The flag must agree with the return value: a call that returns false may not raise it.
        EXPECT_EQ(e.valueChanged[0].load(), c.changed ? 1 : 0);
    }
}

// An unknown value and kExtraValue itself act differently. 99 activates the extra item and leaves
// the index at 2. kExtraValue, given while the item is active, moves the index to 4. That counts
// as a change although the selected value reads kExtraValue before and after.
TEST(PEnumTest, ExtraValueMovesTheIndexToTheExtraItem) {
    PEnum e(nullptr, 4653, &kOptions, 30, true);
    e.setValue(20);
    EXPECT_TRUE(e.setValue(99));  // extra active, index still 2
    expectSelection(e, {2, true, PEnum::kExtraValue});
    EXPECT_TRUE(e.setValue(PEnum::kExtraValue));  // index to the option count: a change
    expectSelection(e, {kCount, true, PEnum::kExtraValue});
    // Index and extra state are both in place by now, so repeating the call changes nothing.
    EXPECT_FALSE(e.setValue(PEnum::kExtraValue));
    EXPECT_TRUE(e.setValue(10));
    expectSelection(e, {0, false, 10});
}

TEST(PEnumTest, FallbackKeepsTheSelectionWithoutTheFactoryValue) {
    // No option carries the factory value 77: an unknown value keeps the selection.
    PEnum e(nullptr, 6759, &kOptions, 77);
    // The unknown default 77 left the index at 0, so choosing 30 is a real move to index 3. The
    // next call finds neither 99 nor the fallback 77 and has nowhere to go.
    EXPECT_TRUE(e.setValue(30));
    EXPECT_FALSE(e.setValue(99));
    expectSelection(e, {3, false, 30});

    // The extra item set from text stays as well.
    EXPECT_EQ(e.setValueText(0, "gone"), SetResult::Changed);
    // The extra item is active here although the constructor did not allow it: text can activate
    // it regardless. As 77 is not in the list, there is no fallback option that would end it.
    EXPECT_FALSE(e.setValue(99));
    EXPECT_TRUE(e.isExtraActive());

    // Without options nothing changes.
    const std::vector<EnumOption> none;
    // The list exists but is empty, unlike the null list in the construction test. Even -1, the
    // declared default, matches no option and reports no change.
    PEnum empty(nullptr, 9051, &none, -1);
    EXPECT_FALSE(empty.setValue(5));
    EXPECT_FALSE(empty.setValue(-1));
    expectSelection(empty, {0, false, PEnum::kExtraValue});
}

// All rows act on one object, so their order matters. The second "thirty" is Unchanged only
// because the row before it already selected index 3, and "dup" is a change because the start is
// index 0.
TEST(PEnumTest, SetValueTextSelectsTheLastMatchingText) {
    PEnum e(nullptr, 6682, &kOptions, 10);
    struct Case {
        const char* text;
        SetResult result;
        int index;
    };
    const Case cases[] = {
        {"dup", SetResult::Changed, 2},        // the last of the two "dup" options
        {"thirty   ", SetResult::Changed, 3},  // trailing blanks ignored
        {"thirty\t ", SetResult::Unchanged, 3},
        {"ten", SetResult::Changed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each row, so an Unchanged result must leave 0 behind while a change leaves
        // 2.
        e.state.store(0);
        EXPECT_EQ(e.setValueText(0, c.text), c.result);
        EXPECT_EQ(e.getSelectedIndex(), c.index);
        EXPECT_FALSE(e.isExtraActive());
        EXPECT_EQ(e.state.load(), c.result == SetResult::Changed ? 2 : 0);
    }
    // Leading blanks are part of the text: no option matches.
    EXPECT_EQ(e.setValueText(0, " ten"), SetResult::Changed);
    EXPECT_TRUE(e.isExtraActive());
}

// The lookup compares the option's text, not its label: "ten" is found and the label "Ten" is not.
// Blanks and tabs are dropped at the end only, a trailing newline still counts, and a longer word
// such as "tenx" does not match. Without a list the result is -1 even if the extra item is
// allowed.
TEST(PEnumTest, FindOptionTextGivesTheLastEqualTextOrNone) {
    PEnum e(nullptr, 6682, &kOptions, 10);
    const struct {
        const char* text;
        int index;
    } cases[] = {{"ten", 0}, {"dup", 2}, {"dup \t \t", 2}, {"thirty\t", 3}, {" ten", -1},
                 {"Ten", -1}, {"", -1}, {"tenx", -1}, {"ten\n", -1}};
    for (const auto& c : cases) EXPECT_EQ(e.findOptionText(c.text), c.index) << '"' << c.text << '"';
    PEnum none(nullptr, 6682, nullptr, 10, true);
    EXPECT_EQ(none.findOptionText("ten"), -1);
}

// Follows one unmatched text through its three forms. The raw text "eth7" is what getValueText
// returns, the label adds " (not detected)", and the display text puts that label into the
// template. Keeping the suffix out of the value text lets the same text be read back later.
TEST(PEnumTest, UnmatchedTextBecomesTheExtraItem) {
    Application app;
    ParamTree tree(&app);
    auto* e = tree.add(std::make_unique<PEnum>(&app, 4653, &kOptions, 10));
    e->addTemplate("NIC|%s");

    EXPECT_EQ(e->setValueText(0, "eth7"), SetResult::Changed);
    expectSelection(*e, {kCount, true, PEnum::kExtraValue});
    EXPECT_EQ(e->state.load(), 5);
    EXPECT_EQ(e->extraLabel(), "eth7 (not detected)");
    EXPECT_EQ(e->getValueText(0), "eth7");
    EXPECT_STREQ(e->getDisplayText(2, 0), "NIC|eth7 (not detected)");
    // The same unmatched text again is compared with the stored one, so it is not reported as a
    // second change.
    EXPECT_EQ(e->setValueText(0, "eth7"), SetResult::Unchanged);

    // A real option ends it; the label stays for a later extra selection by value.
    EXPECT_EQ(e->setValueText(0, "ten"), SetResult::Changed);
    // For a real option the display uses the label "Ten", while the value text is the option's
    // text "ten".
    EXPECT_STREQ(e->getDisplayText(2, 0), "NIC|Ten");
    EXPECT_EQ(e->getValueText(0), "ten");
}

TEST(PEnumTest, ExtraTextsAreBounded) {
    PEnum e(nullptr, 9051, &kOptions, 10);
    const std::string longText(300, 'x');
    // Text that is too long is shortened and accepted, not rejected.
    EXPECT_EQ(e.setValueText(0, longText), SetResult::Changed);
    EXPECT_EQ(e.getValueText(0), std::string(PEnum::kMaxValueText, 'x'));
    // The label has its own limit: 113 characters of text plus the 15 of the suffix make 128. The
    // text gives way, so the suffix stays complete.
    EXPECT_EQ(e.extraLabel(), std::string(113, 'x') + " (not detected)");

    // What is kept survives a save and a load unchanged.
    PEnum reloaded(nullptr, 9051, &kOptions, 10);
    // The shortened text already fits the limit, so a second pass cuts nothing more and both
    // objects end up with equal text.
    EXPECT_EQ(reloaded.setValueText(0, *e.getValueText(0)), SetResult::Changed);
    EXPECT_EQ(reloaded.getValueText(0), e.getValueText(0));

    // Line breaks would inject lines into the settings file.
    for (const char* bad : {"a\nb", "a\r", "\r\n[x]"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(e.setValueText(0, bad), SetResult::Rejected);
    }
    // The explicit length is needed, since a string built from the plain literal would end at the
    // zero byte and hold only "a".
    EXPECT_EQ(e.setValueText(0, std::string("a\0b", 3)), SetResult::Rejected);
    // "ten" is a valid option, so the rejection comes from the first argument: this parameter
    // accepts text under 0 only.
    EXPECT_EQ(e.setValueText(1, "ten"), SetResult::Rejected);
    // None of the rejected calls may disturb the text stored before them.
    EXPECT_EQ(e.getValueText(0), std::string(PEnum::kMaxValueText, 'x'));
}

// With no options the index is 0 both before and after the text is set, so only the extra flag
// tells the two states apart. The value text before that is empty but present.
TEST(PEnumTest, EmptyTableAlwaysTakesTheExtraItem) {
    const std::vector<EnumOption> none;
    PEnum e(nullptr, 9051, &none, -1);
    EXPECT_EQ(e.getValueText(0), "");
    EXPECT_EQ(e.setValueText(0, "Card 1"), SetResult::Changed);
    // The extra item's place is the option count, here 0.
    expectSelection(e, {0, true, PEnum::kExtraValue});
    EXPECT_EQ(e.getValueText(0), "Card 1");
}

TEST(PEnumTest, ExtraLabelIsKeptWhenSetValueActivatesTheExtraItem) {
    PEnum e(nullptr, 4653, &kOptions, 10, true);
    e.setValueText(0, "old card");
    // Selecting a real option ends the extra item but does not clear its label. The value 55 then
    // reactivates the item without bringing any text, so the earlier label is shown again.
    EXPECT_TRUE(e.setValue(10));
    EXPECT_TRUE(e.setValue(55));
    EXPECT_TRUE(e.isExtraActive());
    EXPECT_EQ(e.extraLabel(), "old card (not detected)");
    // -9999 keeps it active and selected.
    e.setValue(PEnum::kExtraValue);
    expectSelection(e, {kCount, true, PEnum::kExtraValue});
}

// PEnum keeps a pointer to the list, so the vector must outlive it; here it is declared first.
// With an empty list the template is still filled, with an empty text, and a template number that
// was not added gives null.
TEST(PEnumTest, DisplayTextUsesTheClampedIndex) {
    std::vector<EnumOption> list;
    PEnum e(nullptr, 4653, &list, -1);
    e.addTemplate("NIC|%s");
    EXPECT_STREQ(e.getDisplayText(1, 0), "NIC|");
    EXPECT_EQ(e.getDisplayText(1, 1), nullptr);

    // The list is read through the pointer: options added later are seen.
    list = {{-1, "Automatic", "Automatic"}, {0, "eth0", "eth0 100%"}};
    EXPECT_STREQ(e.getDisplayText(1, 0), "NIC|Automatic");
    EXPECT_EQ(e.getSelectedValue(), -1);
    // Value 0 belongs to the second entry, so the stored index becomes 1. This is the index that
    // lies past the end once pop_back leaves one entry.
    EXPECT_TRUE(e.setValue(0));
    // The percent sign in the label must come out unchanged: labels are inserted as text and not
    // read as a format.
    EXPECT_STREQ(e.getDisplayText(1, 0), "NIC|eth0 100%");
    list.pop_back();  // the stored index past the list is clamped
    EXPECT_EQ(e.getSelectedIndex(), 0);
    EXPECT_STREQ(e.getDisplayText(1, 0), "NIC|Automatic");
    EXPECT_EQ(e.getValueText(0), "Automatic");
}

// Saving must record the extra item's text as well as the selection. By the time of the restore,
// setValue(10) has ended the extra item, so flag, text and label must all come back from the saved
// state.
TEST(PEnumTest, RestoreAndSavedValue) {
    PEnum e(nullptr, 6682, &kOptions, 30);
    e.setValueText(0, "lost option");
    e.markValueSaved();
    EXPECT_EQ(e.savedValueText(), "lost option");
    e.setValue(10);
    e.restore(RestoreKind::Saved);
    EXPECT_TRUE(e.isExtraActive());
    EXPECT_EQ(e.getValueText(0), "lost option");
    EXPECT_EQ(e.extraLabel(), "lost option (not detected)");

    e.restore(RestoreKind::Factory);
    expectSelection(e, {3, false, 30});
    // A factory restore also replaces the saved value, which was "lost option" until then.
    EXPECT_EQ(e.savedValueText(), "thirty");
    EXPECT_TRUE(e.isDefault());
}

// Version values count from 0 and their labels from 1, so value 3 reads "Version 4". The size
// check is an ASSERT because the loop indexes the table directly.
TEST(OptionTablesTest, StreamVersionsAndBitRates) {
    const auto& versions = streamVersionOptions();
    ASSERT_EQ(versions.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(versions[size_t(i)].value, i);
        EXPECT_EQ(versions[size_t(i)].label, "Version " + std::to_string(i + 1));
    }

    const auto& rates = bitRateOptions();
    std::vector<int32_t> values;
    for (const auto& option : rates) {
        values.push_back(option.value);
        EXPECT_EQ(option.text, std::to_string(option.value));
    }
    // Compares the whole sequence, so a reordered, added or missing rate fails here.
    EXPECT_EQ(values, (std::vector<int32_t>{320, 340, 360, 384, 400, 448, 512, 576, 640, 704, 768, 800}));
    EXPECT_EQ(rates[0].label, "320 kbit/s (standard)");
    EXPECT_EQ(rates[1].label, "340 kbit/s");

    for (const auto& option : legacyBitRateOptions()) {
        EXPECT_GE(option.value, 300);
        EXPECT_LE(option.value, 400);
    }
    // PEnum stores this address, so the function has to return a reference to a table that lasts,
    // not a temporary. Reading 320 back also shows that the legacy table offers that rate.
    PEnum legacy(nullptr, 4016, &legacyBitRateOptions(), 320);
    EXPECT_EQ(legacy.getSelectedValue(), 320);
    EXPECT_FALSE(legacy.setValue(448));  // not offered: stays at the default
    EXPECT_EQ(legacy.getSelectedValue(), 320);
}

// The expected order is ACM, USB, then S, and within a group by number: 3 comes before 12 and S2
// before S10, which a plain text sort would reverse. Names are taken only if digits alone follow
// the prefix, so "ttyACM", "ttyS1x" and "ttySAC0" drop out. The entries are ordinary files, so the
// listing goes by name and not by device type.
TEST(OptionTablesTest, SerialDevicesAreSortedByGroupAndNumber) {
    testsupport::TempFolder dev;
    for (const char* name : {"ttyS10", "ttyS2", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "ttyACM12", "ttyACM3",
                             "ttySAC0", "tty5", "ttyACM", "ttyS1x", "console"})
        std::ofstream(dev.path() + "/" + name).put('\n');
    const std::string d = dev.path() + "/";
    const std::vector<std::string> want{d + "ttyACM0", d + "ttyACM3", d + "ttyACM12", d + "ttyUSB0",
                                        d + "ttyUSB1", d + "ttyS0",   d + "ttyS2",    d + "ttyS10"};
    EXPECT_EQ(listSerialDevices(dev.path()), want);
    // A trailing slash on the folder must not produce a double slash in the results.
    EXPECT_EQ(listSerialDevices(dev.path() + "/"), want);
    EXPECT_TRUE(listSerialDevices(dev.path() + "/missing").empty());

    // The first option carries -1 and the devices follow, numbered from 1. Option n therefore
    // belongs to want[n - 1], and the size is one more than the device count.
    const auto options = gpsInputOptions(want);
    ASSERT_EQ(options.size(), want.size() + 1);
    EXPECT_EQ(options[0].value, -1);
    for (size_t n = 1; n < options.size(); ++n) {
        EXPECT_EQ(options[n].value, int32_t(n));
        EXPECT_EQ(options[n].text, want[n - 1]);
    }
    EXPECT_EQ(gpsInputOptions({}).size(), 1u);
}

}  // namespace
