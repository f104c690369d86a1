// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PButton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamTree.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

// Tests buttons and the edits of the destination table that they trigger. A press runs the
// button's action, which carries its row number into insertDestinationRow or deleteDestinationRow;
// these shift the contents of the rows and adjust the count. The table tests fill 100 different
// rows, press one button and compare the whole table with a list put together from a snapshot
// taken before. The last tests call the row functions directly, with a count declared 0..0 and
// with a tree that lacks most of the parameters.
TEST(PButtonTest, PressRunsTheActionOnlyWhenEnabled) {
    struct Case {
        uint8_t enabled;
        uint8_t userChangeable;
        bool runs;
    };
    for (const Case& c : {Case{1, 1, true}, Case{0, 1, false}, Case{1, 0, false}, Case{0, 0, false}}) {
        SCOPED_TRACE(::testing::Message() << int(c.enabled) << int(c.userChangeable));
        int runs = 0;
        PButton button(nullptr, 11285, [&runs](PButton& pressed) {
            EXPECT_EQ(pressed.id, 11285);
            ++runs;
        });
        // Stored directly so that the two conditions can be set apart from each other; a 0 in
        // either one stops the press.
        button.enabled.store(c.enabled);
        button.userChangeable.store(c.userChangeable);
        EXPECT_EQ(button.isEnabled(), c.runs);
        button.press();
        EXPECT_EQ(runs, c.runs ? 1 : 0);
    }
    PButton noAction(nullptr, 11287, nullptr);
    noAction.press();  // nothing to run, nothing to fail
}

TEST(PButtonTest, IsAButtonThatIsNeverStored) {
    Application app;
    ParamTree tree(&app);
    auto* button = tree.add(std::make_unique<PButton>(&app, 11815, nullptr));
    // Having a key name does not make a button stored.
    button->keyName = "Plus";
    EXPECT_EQ(button->typeCode, TypeButton);
    EXPECT_FALSE(button->isStored());
    EXPECT_EQ(button->getValueText(0), std::nullopt);
    button->addTemplate("+|");
    EXPECT_STREQ(button->getDisplayText(0, 0), "+|");
}

// Stands in for the integer parameters (port, count): a number set through its text.
class TestNumber : public Param {
public:
    TestNumber(Application* owner, int32_t id, int64_t value, int64_t maximum)
        : Param(owner, id, TypeDec), value_(value), maximum_(maximum) {}
    int64_t value() const { return value_.load(); }
    std::optional<std::string> getValueText(int) const override { return std::to_string(value_.load()); }
    // Accepts a text only if all of it is a decimal number from 0 to the maximum. With a maximum
    // of 100, "100" passes while "101", "-1", "12x" and an empty text are rejected and leave the
    // value alone.
    SetResult setValueText(int, std::string_view text) override {
        // strtoll needs a terminating zero, which a string_view does not promise.
        const std::string copy(text);
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // reject a good number.
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(copy.c_str(), &end, 10);
        if (copy.empty() || *end || errno || parsed < 0 || parsed > maximum_) return SetResult::Rejected;
        // exchange stores the new number and returns the old one in a single step, so the change
        // flags are raised only when the two differ.
        if (value_.exchange(parsed) == parsed) return SetResult::Unchanged;
        raiseChangeFlags();
        return SetResult::Changed;
    }

private:
    std::atomic<int64_t> value_;
    const int64_t maximum_;
};

using namespace destination_rows;
using namespace param_id;

// Port and adapter are kept as text, so a row can also hold an adapter name that matches no
// option. The default comparison covers all four fields.
struct Row {
    bool on;
    std::string host;
    std::string port;
    std::string nic;
    bool operator==(const Row&) const = default;
};

// Lets a failed comparison print the rows in readable form.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.on << ", \"" << row.host << "\", " << row.port << ", \"" << row.nic << "\"}";
}

// What a newly inserted row and a vacated last row must contain.
const Row kEmptyRow{false, "", "8854", "Automatic"};

// A tree of 100 destination rows, each row different, and the count.
class RowTree {
public:
    // The adapter list is filled before the enum parameters receive its address. The button
    // actions capture this, so the object has to stay where it was built.
    RowTree() {
        interfaces = {{-1, "Automatic", "Automatic"}, {0, "eth0", "eth0"}, {1, "wlan0", "wlan0"}};
        count = tree.add(std::make_unique<TestNumber>(&app, kActiveOutputs, 0, kRows));
        for (int n = 0; n < kRows; ++n) {
            tree.add(std::make_unique<PBool>(&app, kDestinationOn + n, false, 1));
            tree.add(std::make_unique<PString>(&app, kDestinationHost + n, 64, ""));
            tree.add(std::make_unique<TestNumber>(&app, kDestinationPort + n, kDefaultPort, 99999));
            tree.add(std::make_unique<PEnum>(&app, kDestinationNic + n, &interfaces, kAnyInterface));
            tree.add(std::make_unique<PButton>(&app, 11815 + n,
                                               [this, n](PButton&) { insertDestinationRow(tree, n); }));
            tree.add(std::make_unique<PButton>(&app, 11915 + n,
                                               [this, n](PButton&) { deleteDestinationRow(tree, n); }));
        }
        // Gives each row its own contents, so a row that lands in the wrong place shows up. Row 5
        // becomes on, "host5", port 1005 and, from 5 % 3 - 1 = 1, "wlan0".
        for (int n = 0; n < kRows; ++n) {
            paramOf<PBool>(tree, kDestinationOn + n).setValue(n % 2 == 1);
            paramOf<PString>(tree, kDestinationHost + n).setText("host" + std::to_string(n));
            paramOf(tree, kDestinationPort + n).setValueText(0, std::to_string(1000 + n));
            paramOf<PEnum>(tree, kDestinationNic + n).setValue(n % 3 - 1);
        }
        // Row 7 names an adapter that is not there.
        paramOf(tree, kDestinationNic + 7).setValueText(0, "eth9");
    }

    Row row(int n) const {
        Row r;
        r.on = paramOf<PBool>(tree, kDestinationOn + n).value();
        r.host = paramOf<PString>(tree, kDestinationHost + n).text();
        r.port = *paramOf(tree, kDestinationPort + n).getValueText(0);
        r.nic = *paramOf(tree, kDestinationNic + n).getValueText(0);
        return r;
    }
    std::vector<Row> rows() const {
        std::vector<Row> all;
        for (int n = 0; n < kRows; ++n) all.push_back(row(n));
        return all;
    }
    void press(int id) { paramOf<PButton>(tree, id).press(); }

    Application app;
    ParamTree tree{&app};
    std::vector<EnumOption> interfaces;
    TestNumber* count = nullptr;
};

class DestinationRowsTest : public ::testing::Test {
protected:
    RowTree rows;
    // Declared after rows because it is read from it. Every RowTree starts with the same contents,
    // so the snapshot also serves for the fresh trees built inside the tests.
    const std::vector<Row> before = rows.rows();
};

TEST_F(DestinationRowsTest, InsertMovesRowsDownAndRaisesTheCount) {
    struct Case {
        int row;
        int64_t count;
        int64_t countAfter;
    };
    // The last case has a full table: the count stays at 100, and inserting at row 99 only
    // replaces that row.
    for (const Case& c : {Case{0, 0, 1}, Case{50, 3, 4}, Case{99, 100, 100}}) {
        SCOPED_TRACE(c.row);
        RowTree fresh;
        fresh.count->setValueText(0, std::to_string(c.count));
        fresh.press(11815 + c.row);
        // For row 50 the expected table is old rows 0 to 49, the empty row, then old rows 50 to
        // 98: 50 + 1 + 49 = 100.
        std::vector<Row> want(before.begin(), before.begin() + c.row);
        want.push_back(kEmptyRow);
        want.insert(want.end(), before.begin() + c.row, before.end() - 1);  // row 99's content dropped
        EXPECT_EQ(fresh.rows(), want);
        EXPECT_EQ(fresh.count->value(), c.countAfter);
    }
    // The unmatched adapter moved with its text and label.
    rows.press(11815 + 3);
    // Inserting at row 3 moved row 7, which names the missing adapter, to row 8.
    auto& moved = paramOf<PEnum>(rows.tree, kDestinationNic + 8);
    EXPECT_TRUE(moved.isExtraActive());
    EXPECT_EQ(moved.extraLabel(), "eth9 (not detected)");
}

TEST_F(DestinationRowsTest, DeleteMovesRowsUpAndLowersTheCount) {
    struct Case {
        int row;
        int64_t count;
        int64_t countAfter;
    };
    // The middle case starts from a count of 0, which must not go negative.
    for (const Case& c : {Case{0, 3, 2}, Case{99, 0, 0}, Case{50, 100, 99}}) {
        SCOPED_TRACE(c.row);
        RowTree fresh;
        fresh.count->setValueText(0, std::to_string(c.count));
        fresh.press(11915 + c.row);
        // For row 50 this joins old rows 0 to 49, old rows 51 to 99 and one empty row, again 100.
        std::vector<Row> want(before.begin(), before.begin() + c.row);
        want.insert(want.end(), before.begin() + c.row + 1, before.end());
        want.push_back(kEmptyRow);  // row 99 is reset, also when it was the deleted one
        EXPECT_EQ(fresh.rows(), want);
        EXPECT_EQ(fresh.count->value(), c.countAfter);
    }
}

TEST_F(DestinationRowsTest, DisabledButtonDoesNothing) {
    rows.count->setValueText(0, "3");
    // The insert button of row 0 and the delete button of row 40.
    for (const int id : {11815, 11915 + 40}) {
        SCOPED_TRACE(id);
        paramOf(rows.tree, id).setEnabled(false);
        rows.press(id);
        EXPECT_EQ(rows.rows(), before);
        EXPECT_EQ(rows.count->value(), 3);
    }
    // Enabled but not changeable by the user: still nothing.
    paramOf(rows.tree, 11816).userChangeable.store(0);
    rows.press(11816);
    EXPECT_EQ(rows.rows(), before);
}

TEST_F(DestinationRowsTest, RowsOutsideTheTableDoNothing) {
    rows.count->setValueText(0, "3");
    // The valid rows are 0 to 99, so -1 and 100 are the nearest misses on either side.
    for (const int row : {-1, 100, 1 << 30}) {
        insertDestinationRow(rows.tree, row);
        deleteDestinationRow(rows.tree, row);
    }
    EXPECT_EQ(rows.rows(), before);
    EXPECT_EQ(rows.count->value(), 3);
}

TEST_F(DestinationRowsTest, ChangesRaiseTheValueBytes) {
    // Filling the table has already raised this byte, so it is lowered first. The insert at row 10
    // then moves "host10" into row 11 and must raise it again.
    paramOf(rows.tree, kDestinationHost + 11).valueChanged[3].store(0);
    rows.press(11815 + 10);
    EXPECT_EQ(paramOf(rows.tree, kDestinationHost + 11).valueChanged[3].load(), 1);
}

TEST(DestinationRowsCountTest, CountMovesBeyondItsDeclaredRange) {
    // The count is declared 0..0: the buttons move it with the internal setter.
    Application app;
    ParamTree tree(&app);
    auto* count = tree.add(std::make_unique<PInt>(&app, kActiveOutputs, 0, 0, 0));
    for (int i = 0; i < 3; ++i) insertDestinationRow(tree, 0);
    EXPECT_EQ(count->value(), 3);
    // Deleting the last row lowers the count as well, from 3 to 2.
    deleteDestinationRow(tree, 99);
    EXPECT_EQ(count->value(), 2);
    // From here on the limits are tested: an insert at 100 and a delete at 0 both leave the count
    // as it is.
    count->setValue(100);
    insertDestinationRow(tree, 5);
    EXPECT_EQ(count->value(), 100);
    count->setValue(0);
    deleteDestinationRow(tree, 5);
    EXPECT_EQ(count->value(), 0);
}

TEST(DestinationRowsSparseTest, MissingParametersArePassedOver) {
    Application app;
    ParamTree tree(&app);
    // Only the switches of the even rows and no count at all.
    for (int n = 0; n < kRows; n += 2) tree.add(std::make_unique<PBool>(&app, kDestinationOn + n, true));
    tree.add(std::make_unique<PString>(&app, kDestinationHost + 1, 64, "only host"));
    // Row 0's switch is emptied. Row 2 keeps its true because row 1 has no switch to copy from,
    // and row 1 keeps its host because row 0 has none.
    insertDestinationRow(tree, 0);
    EXPECT_FALSE(paramOf<PBool>(tree, kDestinationOn).value());
    EXPECT_TRUE(paramOf<PBool>(tree, kDestinationOn + 2).value());
    EXPECT_EQ(paramOf<PString>(tree, kDestinationHost + 1).text(), "only host");
    deleteDestinationRow(tree, 99);
    deleteDestinationRow(tree, 0);
    EXPECT_EQ(paramOf<PString>(tree, kDestinationHost + 1).text(), "only host");
    // A delete would fill row 98 from row 99, which has no switch here, so the old value stays.
    EXPECT_TRUE(paramOf<PBool>(tree, kDestinationOn + 98).value());
}

}  // namespace
