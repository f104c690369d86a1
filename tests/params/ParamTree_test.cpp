// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/ParamTree.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/PLayout.h"
#include "params/ParamBuilder.h"

namespace {

// Stands for the registered parameter whose id it carries.
class AliasEntry : public Param {
public:
    // An alias entry takes the id of its target as its own, so the id alone cannot tell the two
    // apart. The type code TypeAlias marks it as a reference.
    AliasEntry(Application* owner, int32_t targetId) : Param(owner, targetId, TypeAlias) {}
};

// The ids of the sub-groups of a group, walked the way the menu pages walk them.
std::vector<int> subGroups(const ParamTree& tree, int groupId) {
    std::vector<int> ids;
    // The walk starts with the group itself as the last item and a cursor of -1, which means that
    // the last item did not come from an alias.
    int cursor = -1;
    int after = groupId;
    // The bound of size() + 1 steps ends a walk that goes round in a circle. The repeated ids then
    // fail the comparison in the calling test instead of hanging it.
    for (size_t guard = 0; guard <= tree.size(); ++guard) {
        const Param* next = tree.nextSubGroup(groupId, after, &cursor);
        if (!next) break;
        ids.push_back(next->id);
        // For an aliased heading this is the id of the target, so the next call must get the same
        // cursor to know where in the list the walk stands.
        after = next->id;
    }
    return ids;
}

class BuiltTreeTest : public ::testing::Test {
protected:
    // The tree is given the address of app, so app must stay declared before tree: members are
    // constructed in that order and destroyed in reverse.
    BuiltTreeTest() : tree(&app) { buildParameters(tree, ParamBuilderContext{}); }
    Application app;
    ParamTree tree;
};

TEST_F(BuiltTreeTest, LookupsFindExactlyTheRegisteredIds) {
    // Besides the extremes, the list holds direct neighbours of registered rows: 4216 lies just
    // below 4217, and 12015 just above 12014.
    for (const int id : {13247, -1, INT_MIN, INT_MAX, 0, 4216, 12015, 13246, ParamTree::kWholeTree})
        EXPECT_EQ(tree.getParam(id), nullptr) << id;
    EXPECT_EQ(tree.indexOf(-1), -1);

    size_t registered = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
        Param* param = tree.at(i);
        // Entries without an id take up a place in the tree but cannot be looked up, so the count
        // below is not the same as size().
        if (param->id == kNoId) continue;
        ++registered;
        // Comparing pointers also catches an id used twice, because one lookup cannot return both
        // entries.
        EXPECT_EQ(tree.getParam(param->id), param) << param->id;
    }
    EXPECT_EQ(registered, 660u);
    // Ends of the row ranges.
    for (const int id : {4217, 4316, 4317, 4416, 4417, 4516, 4653, 4752, 11815, 11914, 11915, 12014})
        EXPECT_NE(tree.getParam(id), nullptr) << id;
}

TEST_F(BuiltTreeTest, SubGroupsOfTheMenu) {
    EXPECT_EQ(subGroups(tree, 10178), (std::vector<int>{10184, 11030, 10188}));
    // The order is that of the tree, not of the ids: 11796 comes before 11792.
    EXPECT_EQ(subGroups(tree, 11030), (std::vector<int>{11796, 11792}));
    EXPECT_EQ(subGroups(tree, 10184), std::vector<int>{});
    EXPECT_EQ(subGroups(tree, 11792), std::vector<int>{});
}

TEST_F(BuiltTreeTest, HiddenAndUnlistedHeadingsAreSkipped) {
    struct Case {
        const char* what;
        std::function<void(Param&)> change;
    };
    const Case cases[] = {
        {"hidden", [](Param& p) { p.setShown(false); }},
        {"not in the menu", [](Param& p) { p.inMenu.store(0); }},
    };
    for (const Case& c : cases) {
        Application app2;
        ParamTree fresh(&app2);
        buildParameters(fresh, ParamBuilderContext{});
        c.change(*fresh.getParam(11030));
        c.change(*fresh.getParam(11792));
        SCOPED_TRACE(c.what);
        EXPECT_EQ(subGroups(fresh, 10178), (std::vector<int>{10184, 10188}));
        // Group 11030 was itself taken out of the menu above, yet it can still be walked when
        // asked for directly. Only 11792 drops out of its list.
        EXPECT_EQ(subGroups(fresh, 11030), (std::vector<int>{11796}));
    }
}

TEST_F(BuiltTreeTest, UnknownGroupsAndStartsFindNothing) {
    int cursor = -1;
    EXPECT_EQ(tree.nextSubGroup(13247, 10178, &cursor), nullptr);
    EXPECT_EQ(tree.nextSubGroup(10178, 13247, &cursor), nullptr);
    EXPECT_EQ(tree.nextSubGroup(999, 10178, &cursor), nullptr);
    EXPECT_EQ(tree.nextSubGroup(10178, 999, &cursor), nullptr);
    EXPECT_EQ(tree.nextSubGroup(10178, -1, &cursor), nullptr);
    // None of the failed calls may move the cursor, so a caller can go on using it after a miss.
    EXPECT_EQ(cursor, -1);
}

// Two roots; the first lists a heading of the second through an alias entry.
//   0 root 100 (level 0)   1 plain 150      2 sub 101 (1)   3 deep 102 (2)
//   4 alias -> 200         5 alias -> 150   6 sub 103 (1)   7 root 110 (0)
//   8 sub 200 (1)          9 sub 111 (1)
struct AliasTree {
    // The order of the add calls fixes the indexes the tests rely on. The alias at 4 comes before
    // its target at 8, so the target need not exist yet when the alias is added.
    AliasTree() : tree(&app) {
        tree.add(std::make_unique<PSubLevel>(&app, 100, "Root", 0));
        tree.add(std::make_unique<Param>(&app, 150, TypeInt));
        tree.add(std::make_unique<PSubLevel>(&app, 101, "First", 1));
        tree.add(std::make_unique<PSubLevel>(&app, 102, "Deep", 2));
        alias = tree.add(std::make_unique<AliasEntry>(&app, 200));
        tree.add(std::make_unique<AliasEntry>(&app, 150));
        tree.add(std::make_unique<PSubLevel>(&app, 103, "Third", 1));
        tree.add(std::make_unique<PSubLevel>(&app, 110, "Other root", 0));
        tree.add(std::make_unique<PSubLevel>(&app, 200, "Shared", 1));
        tree.add(std::make_unique<PSubLevel>(&app, 111, "Own", 1));
    }
    Application app;
    ParamTree tree;
    // The tree owns the entry. This pointer is kept because looking up id 200 gives the target and
    // never the alias.
    AliasEntry* alias = nullptr;
};

class AliasTreeTest : public ::testing::Test, public AliasTree {};

TEST_F(AliasTreeTest, AliasEntriesAreNotRegistered) {
    EXPECT_EQ(tree.size(), 10u);
    // The alias with id 200 was added before its target and the one with id 150 after it. Neither
    // a first-wins nor a last-wins rule for equal ids would pass both this check and the next.
    EXPECT_EQ(tree.indexOf(200), 8);
    EXPECT_EQ(tree.getParam(150)->typeCode, TypeInt);
}

TEST_F(AliasTreeTest, AnAliasListsItsTargetAndTheCursorResumesAfterTheAlias) {
    int cursor = -1;
    EXPECT_EQ(tree.nextSubGroup(100, 100, &cursor)->id, 101);
    EXPECT_EQ(cursor, -1);
    const Param* shared = tree.nextSubGroup(100, 101, &cursor);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared, tree.getParam(200));  // the target, not the alias entry
    EXPECT_EQ(cursor, 4);
    // Without the cursor the walk would go on after the target and lose 103.
    EXPECT_EQ(tree.nextSubGroup(100, 200, &cursor)->id, 103);
    EXPECT_EQ(cursor, -1);
    EXPECT_EQ(tree.nextSubGroup(100, 103, &cursor), nullptr);

    EXPECT_EQ(subGroups(tree, 110), (std::vector<int>{200, 111}));
    EXPECT_EQ(subGroups(tree, 101), (std::vector<int>{102}));
}

TEST_F(AliasTreeTest, TheEntryItselfDecidesWhetherItIsListed) {
    struct Case {
        const char* what;
        std::function<void(AliasTree&)> change;
        // The expected sub-groups of 100, which reaches 200 through the alias, and of 110, which
        // holds 200 itself.
        std::vector<int> firstRoot, secondRoot;
    };
    const Case cases[] = {
        {"alias hidden", [](AliasTree& t) { t.alias->setShown(false); }, {101, 103}, {200, 111}},
        {"alias not in the menu", [](AliasTree& t) { t.alias->inMenu.store(0); }, {101, 103}, {200, 111}},
        {"target hidden", [](AliasTree& t) { t.tree.getParam(200)->setShown(false); }, {101, 200, 103}, {111}},
    };
    for (const Case& c : cases) {
        // Each case changes flags that stay changed, so it needs a tree of its own.
        AliasTree fresh;
        c.change(fresh);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(subGroups(fresh.tree, 100), c.firstRoot);
        EXPECT_EQ(subGroups(fresh.tree, 110), c.secondRoot);
    }
}

}  // namespace
