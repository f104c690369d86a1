// SPDX-License-Identifier: GPL-3.0-or-later
// The records of the controls over the program's own parameter tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/RecordChain.h"
#include "tests/web/support/RecordingUpdateServices.h"
#include "web/server/WidgetRecords.h"

namespace {

using recordtest::RecordingUpdateServices;
using recordtest::runEntry;
using Words = std::vector<uint16_t>;

// The tree is built once and shared by the tests of the suite, so a value one test sets is still
// there for the next. Each test therefore sets the values it relies on, or reads them first and
// compares with what it read.
class RealTreeRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model = new refreshtest::RefreshModel();
        model->app.model = model->model.get();
    }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }

    Param& param(int id) { return model->param(id); }
    // The first of the ints repeats the id. A fifth int of 1 forces a record even when nothing
    // changed; a value to set starts at the sixth.
    Words run(int id, std::vector<int32_t> ints) { return runEntry(param(id), std::move(ints), services); }

    static refreshtest::RefreshModel* model;
    // GoogleTest makes a new fixture object for each test, so the marks counted here start again
    // although the tree doesn't.
    RecordingUpdateServices services;
};

refreshtest::RefreshModel* RealTreeRecords::model = nullptr;

TEST_F(RealTreeRecords, GoldenRecords) {
    auto& delay = static_cast<PInt&>(param(4588));
    delay.setValue(4);
    delay.markValueSaved();
    auto& outputs = static_cast<PInt&>(param(6998));
    outputs.setValue(0);
    // A record's second word counts the words after the id, without the closing 9999: six for 524,
    // 19 for 4588.
    struct Case {
        int id;
        Words record;
    } cases[] = {
        {524, {16, 6, 524, 0, 0, 0, 1, 1, 1, 9999}},
        {4588, {10, 19, 4588, 0, 0, 0, 1, 1, 255, 0, 4, 0, 4, 0, 9, 13344, 28769, 25451, 25972, 29440, 1, 13312, 9999}},
        {6998, {10, 15, 6998, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0x3000, 1, 0x3000, 9999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(run(c.id, {c.id, 0, 0, 0, 1}), c.record);
    }
}

TEST_F(RealTreeRecords, RefusedValuesStoreNothingAndTheRecordShowsWhatHolds) {
    auto& delay = static_cast<PInt&>(param(4588));
    delay.setValue(4);
    const auto port = static_cast<PInt&>(param(525)).value();
    const auto outputs = static_cast<PInt&>(param(6998)).value();
    const auto version = static_cast<PEnum&>(param(6637)).getSelectedValue();
    auto& device = static_cast<PString&>(param(6760));
    device.setText("ttyS0");

    // Each character becomes one int. Going through unsigned char keeps bytes above 127 from
    // turning negative.
    auto withText = [](std::vector<int32_t> ints, const std::string& text) {
        for (unsigned char ch : text) ints.push_back(ch);
        return ints;
    };
    struct Case {
        const char* what;
        int id;
        std::vector<int32_t> ints;
    } cases[] = {
        {"decimal 123456", 525, withText({525, 0, 0, 0, 0, 0}, "123456")},
        {"halves 65535, 65535", 4588, {4588, 0, 0, 0, 0, 1, 65535, 65535}},
        {"typed 12ab", 4588, withText({4588, 0, 0, 0, 0, 2}, "12ab")},
        {"a position without steps", 6998, {6998, 0, 0, 0, 0, 1, 0, 0}},
        {"a later position without steps", 6998, {6998, 0, 0, 0, 0, 1, 1, 0}},
        {"choice 77", 6637, {6637, 0, 0, 0, 0, 77, 0}},
        {"a CR LF text", 6760, withText({6760, 0, 0, 0, 0, 0}, "ttyUSB0\r\nx")},
    };
    // The counter runs on across the cases, so each compares with its own starting count: a
    // refused value still marks once and is still answered with one record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int marks = services.marks;
        const auto chain = recordchain::read(run(c.id, c.ints));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(chain.records.size(), 1u);
        EXPECT_EQ(services.marks, marks + 1);
    }
    EXPECT_EQ(delay.value(), 4);
    EXPECT_EQ(static_cast<PInt&>(param(525)).value(), port);
    EXPECT_EQ(static_cast<PInt&>(param(6998)).value(), outputs);
    EXPECT_EQ(static_cast<PEnum&>(param(6637)).getSelectedValue(), version);
    EXPECT_EQ(device.text(), "ttyS0");

    // The record of each shows the value in effect.
    const std::string portText = std::to_string(port);
    // Five fixed words follow the id, then the text at two characters a word, rounded up. A port
    // of four digits gives 5 + 2 = 7 as the second word. The resize must come before the packing,
    // which writes into those words from index 8 on.
    const Words portRecord = run(525, withText({525, 0, 0, 0, 0, 0}, "123456"));
    Words expected{13, uint16_t(5 + (portText.size() + 1) / 2), 525, 0, 0, 0, 1, 1};
    expected.resize(expected.size() + (portText.size() + 1) / 2);
    web::packTextWords(portText, expected.data() + 8);
    expected.push_back(9999);
    EXPECT_EQ(portRecord, expected);
    // The selected value goes out low half first: 65538 would give 2, then 1. The uint32_t cast
    // makes the shift work on plain bits if the value is negative.
    const Words choiceRecord = run(6637, {6637, 0, 0, 0, 0, 77, 0});
    EXPECT_EQ(choiceRecord, (Words{15, 5, 6637, 0, 1, 1, uint16_t(version), uint16_t(uint32_t(version) >> 16), 9999}));
}

TEST_F(RealTreeRecords, ReadOnlyValueIsRefusedButMarked) {
    auto& lock = static_cast<PBool&>(param(11771));
    ASSERT_FALSE(lock.isEditable());
    const bool before = lock.value();
    // Sends the opposite of the current value, since sending the same one couldn't show a refusal.
    EXPECT_EQ(run(11771, {11771, 0, 0, 0, 0, before ? 0 : 1}),
              (Words{11, 6, 11771, 0, 0, 0, uint16_t(lock.isEnabled()), uint16_t(lock.active.load()),
                     uint16_t(before), 9999}));
    EXPECT_EQ(lock.value(), before);
    EXPECT_EQ(services.marks, 1);
}

// Pressing row 19's button moves the text of row 20 up into row 19 and leaves row 20 empty. Were
// the repeated press to act too, the now empty row 20 would overwrite row 19, which the second
// text check would catch. The repeat still marks, hence two marks.
TEST_F(RealTreeRecords, ARowButtonPressRunsItsActionOnce) {
    auto& host = static_cast<PString&>(param(4317 + 20));
    host.setText("192.0.2.7");
    const Words record = run(11915 + 19, {11915 + 19, 0, 0, 0, 0, 1});  // "-" of row 19
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record[0], 20);
    EXPECT_EQ(static_cast<PString&>(param(4317 + 19)).text(), "192.0.2.7");
    EXPECT_EQ(host.text(), "");
    // The same press number again: nothing moves.
    run(11915 + 19, {11915 + 19, 0, 0, 0, 0, 1});
    EXPECT_EQ(static_cast<PString&>(param(4317 + 19)).text(), "192.0.2.7");
    EXPECT_EQ(services.marks, 2);
}

TEST_F(RealTreeRecords, EveryParameterAnswersAForcedEntryInOneChain) {
    ParamTree& tree = *model->tree;
    Words all;
    size_t records = 0;
    std::vector<int> silent;
    for (size_t i = 0; i < tree.size(); ++i) {
        Param& p = *tree.at(i);
        // Skips negative ids, and parameters whose id looks up a different object, so that an id
        // is asked for once.
        if (p.id < 0 || tree.getParam(p.id) != &p) continue;
        const Words one = runEntry(p, {p.id, 0, 40, 30, 1}, services);
        if (one.empty()) silent.push_back(p.typeCode);
        records += one.empty() ? 0 : 1;
        all.insert(all.end(), one.begin(), one.end());
    }
    const auto chain = recordchain::read(all);
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), records);
    // A floor on the count, as the chain check alone would also hold if the loop had skipped
    // nearly everything.
    EXPECT_GT(records, 600u);
    // Only the displays (left to their own writer here) and layout-only types stay silent.
    for (int type : silent) EXPECT_TRUE(type == TypeWave || type == TypeMpx || type == TypeBr) << type;
    EXPECT_EQ(services.marks, 0);
}

}  // namespace
