// SPDX-License-Identifier: GPL-3.0-or-later
// Per-client change bytes, as the web clients see them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/ParamTree.h"

namespace {

// Checks which per-client bytes each setter raises and that one client's read leaves the others
// alone. The usual path is to clear everything with clearAll, run one setter and count the raised
// bytes with raisedCount. A new value raises the value bytes, enabling the state bytes, activity
// the active bytes, and showing or hiding both value and state. A setter repeated with what is
// already held must raise nothing. The fixture is built anew for each test, so no bytes carry over
// between tests.
const std::vector<EnumOption> kRates{{320, "320", "320 kbit/s"}, {340, "340", "340 kbit/s"}};

// Looks at the first kParamClients entries only, while the array has kClientSlots. A result equal
// to kParamClients therefore means that every one of those clients was told. Passing the array by
// reference keeps its length part of the type.
int raisedCount(const std::atomic<uint8_t> (&bytes)[kClientSlots]) {
    int raised = 0;
    for (int client = 0; client < kParamClients; ++client) raised += bytes[client].load() != 0;
    return raised;
}

class ChangeTrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        flag = tree.add(std::make_unique<PBool>(&app, 5349, false));
        text = tree.add(std::make_unique<PString>(&app, 4317, 64, "a"));
        rate = tree.add(std::make_unique<PEnum>(&app, 6682, &kRates, 320));
        errors = tree.add(std::make_unique<PVelkorKoekError>(&app));
    }
    // Uses the take calls for their side effect of clearing and drops their results. It covers all
    // kClientSlots, and resets state by hand because that is one value for the whole parameter.
    // The parameter's own value stays as it was.
    void clearAll(Param& p) {
        for (int client = 0; client < kClientSlots; ++client) {
            p.takeChanged(client);
            p.takeStateChanged(client);
            p.takeActiveChanged(client);
        }
        p.state.store(0);
    }

    Application app;
    ParamTree tree{&app};
    PBool* flag = nullptr;
    PString* text = nullptr;
    PEnum* rate = nullptr;
    PVelkorKoekError* errors = nullptr;
};

// One table row: change must report true and repeat must report false straight after it. The last
// field is the number expected in the parameter's state after change, starting from 0.
struct Setter {
    const char* name;
    Param* target;
    std::function<bool()> change;  // true when it changed something
    std::function<bool()> repeat;  // the same value again
    int state;
};

TEST_F(ChangeTrackingTest, SettersRaiseEveryClient) {
    // Folds the three results into a bool, so Unchanged and Rejected both count as no change.
    const auto changed = [](SetResult result) { return result == SetResult::Changed; };
    // The order of the rows matters, because clearAll does not reset values and rows share their
    // targets. The flag goes false, true, false; the text "a", "b", "c"; the rate 320, 340, 320
    // and then the extra "999". Moving a row could make its change a repeat of the value already
    // held. Selecting an existing option by text is the one case that expects state 2.
    const Setter setters[] = {
        {"PBool::setValue", flag, [this] { return flag->setValue(true); }, [this] { return flag->setValue(true); }, 5},
        {"PBool::setValueText", flag, [&] { return changed(flag->setValueText(0, "0")); },
         [&] { return changed(flag->setValueText(0, "0")); }, 5},
        {"PString::setText", text, [this] { return text->setText("b"); }, [this] { return text->setText("b"); }, 5},
        {"PString::setValueText", text, [&] { return changed(text->setValueText(0, "c")); },
         [&] { return changed(text->setValueText(0, "c")); }, 5},
        {"PEnum::setValue", rate, [this] { return rate->setValue(340); }, [this] { return rate->setValue(340); }, 5},
        {"PEnum::setValueText", rate, [&] { return changed(rate->setValueText(0, "320")); },
         [&] { return changed(rate->setValueText(0, "320 ")); }, 2},
        {"PEnum extra item", rate, [&] { return changed(rate->setValueText(0, "999")); },
         [&] { return changed(rate->setValueText(0, "999")); }, 5},
        {"error list", errors,
         [this] {
             // The result is fixed by hand here; the byte counts in the loop below show whether
             // the list really changed.
             errors->table().addMessage("Lost connection", 0);
             return true;
         },
         [this] {
             errors->table().addMessage("", 0);  // ignored by the table
             return false;
         },
         5},
    };
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        Param& p = *s.target;
        clearAll(p);
        EXPECT_TRUE(s.change());
        EXPECT_EQ(raisedCount(p.valueChanged), kParamClients);
        EXPECT_EQ(raisedCount(p.stateChanged), 0);
        EXPECT_EQ(raisedCount(p.activeChanged), 0);
        EXPECT_EQ(p.state.load(), s.state);

        // Client 3 reads and clears its own byte only.
        EXPECT_TRUE(p.takeChanged(3));
        EXPECT_FALSE(p.takeChanged(3));
        EXPECT_TRUE(p.takeChanged(4));
        // Clients 3 and 4 have taken their bytes by now, so exactly two fewer are raised.
        EXPECT_EQ(raisedCount(p.valueChanged), kParamClients - 2);

        // The same value again raises nothing.
        clearAll(p);
        // Works only after change has run, since it offers the value which change left behind.
        EXPECT_FALSE(s.repeat());
        EXPECT_EQ(raisedCount(p.valueChanged), 0);
        EXPECT_EQ(p.state.load(), 0);
    }
}

// The first call turns an enabled flag off and raises the state bytes alone. The second finds it
// off already and must raise none.
TEST_F(ChangeTrackingTest, SetEnabledRaisesState) {
    clearAll(*flag);
    flag->setEnabled(false);
    EXPECT_FALSE(flag->isEnabled());
    EXPECT_EQ(raisedCount(flag->stateChanged), kParamClients);
    EXPECT_EQ(raisedCount(flag->valueChanged), 0);
    EXPECT_EQ(raisedCount(flag->activeChanged), 0);
    EXPECT_TRUE(flag->takeStateChanged(3));
    EXPECT_FALSE(flag->takeStateChanged(3));
    EXPECT_TRUE(flag->takeStateChanged(4));

    clearAll(*flag);
    flag->setEnabled(false);
    EXPECT_EQ(raisedCount(flag->stateChanged), 0);
}

TEST_F(ChangeTrackingTest, SetEnabledFollowsItsConfiguredFlags) {
    struct Case {
        bool setsActive;
        bool setsShown;
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.setsActive << c.setsShown);
        // A new parameter for each combination, so the expected zeros depend on its bytes starting
        // clear. With {true, false}, for example, disabling sets active to 0 and raises the active
        // bytes, while the parameter stays shown and its value bytes stay down. The state bytes
        // rise in all four cases.
        PString p(&app, 6760, 256, "");
        p.enableSetsActive.store(c.setsActive);
        p.enableSetsShown.store(c.setsShown);
        p.setEnabled(false);
        EXPECT_EQ(p.active.load(), c.setsActive ? 0 : 1);
        EXPECT_EQ(p.isShown(), !c.setsShown);
        EXPECT_EQ(raisedCount(p.activeChanged), c.setsActive ? kParamClients : 0);
        EXPECT_EQ(raisedCount(p.valueChanged), c.setsShown ? kParamClients : 0);
        EXPECT_EQ(raisedCount(p.stateChanged), kParamClients);
    }
}

// Hiding changes what a client has to draw as well as the state, so it is the setter here that
// raises two sets of bytes at once.
TEST_F(ChangeTrackingTest, SetShownRaisesValueAndState) {
    clearAll(*text);
    text->setShown(false);
    EXPECT_FALSE(text->isShown());
    EXPECT_EQ(raisedCount(text->valueChanged), kParamClients);
    EXPECT_EQ(raisedCount(text->stateChanged), kParamClients);
    EXPECT_EQ(raisedCount(text->activeChanged), 0);

    clearAll(*text);
    text->setShown(false);
    EXPECT_EQ(raisedCount(text->valueChanged), 0);
    EXPECT_EQ(raisedCount(text->stateChanged), 0);
}

TEST_F(ChangeTrackingTest, SetActiveAndSetReadOnly) {
    clearAll(*rate);
    rate->setActive(false);
    EXPECT_EQ(raisedCount(rate->activeChanged), kParamClients);
    EXPECT_EQ(raisedCount(rate->valueChanged), 0);
    EXPECT_EQ(raisedCount(rate->stateChanged), 0);
    EXPECT_TRUE(rate->takeActiveChanged(3));
    EXPECT_FALSE(rate->takeActiveChanged(3));
    EXPECT_TRUE(rate->takeActiveChanged(4));

    clearAll(*rate);
    rate->setActive(false);
    EXPECT_EQ(raisedCount(rate->activeChanged), 0);

    clearAll(*rate);
    rate->setReadOnly();
    EXPECT_FALSE(rate->isEditable());
    // Becoming read-only raises none of the three sets. The counts cannot be negative, so a sum of
    // 0 means that each is 0.
    EXPECT_EQ(raisedCount(rate->valueChanged) + raisedCount(rate->stateChanged) + raisedCount(rate->activeChanged), 0);
}

TEST_F(ChangeTrackingTest, ErrorListIsAnUnstoredParameterWithOneEmptyTemplate) {
    EXPECT_EQ(errors->id, 11086);
    EXPECT_EQ(errors->typeCode, TypeErrorList);
    EXPECT_FALSE(errors->isStored());
    EXPECT_EQ(errors->templates.count(), 1);
    // Template 0 exists and is empty, which gives an empty string; index 1 is past the last
    // template and gives null. Callers have to tell the two apart.
    EXPECT_STREQ(errors->getDisplayText(7, 0), "");
    EXPECT_EQ(errors->getDisplayText(7, 1), nullptr);

    // A client that reads only after the list was filled and emptied again still learns that
    // something happened.
    clearAll(*errors);
    errors->table().addMessage("Sound card lost", 0);
    errors->table().clear(-1);
    EXPECT_EQ(errors->state.load(), 5);
    EXPECT_TRUE(errors->takeChanged(30));
}

// Saving true and then setting false makes the first restore a real change, which must raise every
// client. The second restore finds true already in place and raises nobody.
TEST_F(ChangeTrackingTest, RestoreMarksLikeASetter) {
    flag->setValue(true);
    flag->markValueSaved();
    flag->setValue(false);
    clearAll(*flag);
    flag->restore(RestoreKind::Saved);
    EXPECT_TRUE(flag->value());
    EXPECT_EQ(raisedCount(flag->valueChanged), kParamClients);

    clearAll(*flag);
    flag->restore(RestoreKind::Saved);  // already there
    EXPECT_EQ(raisedCount(flag->valueChanged), 0);
}

}  // namespace
