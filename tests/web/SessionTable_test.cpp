// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionTable.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using web::SessionTable;

// Draws the given values in turn, then 1000, 1001, ...
struct ScriptedDraw {
    std::vector<int> values;
    std::size_t next = 0;
    int operator()() { return next < values.size() ? values[next++] : 1000 + static_cast<int>(next++); }
};

TEST(SessionTable, FreshTableOpensSlotsInOrder) {
    SessionTable table(ScriptedDraw{});
    for (int s = 0; s < SessionTable::kSlots; ++s) {
        EXPECT_EQ(table.id(s), -1);
        EXPECT_EQ(table.clientBase(s), -1);
        EXPECT_EQ(table.age(s), -1);
    }
    const std::vector<int> bases{3, 5, 7};
    for (int s = 0; s < 3; ++s) {
        const SessionTable::Opened opened = table.openSession();
        EXPECT_EQ(opened.clientBase, bases[s]);
        EXPECT_EQ(table.clientBase(s), bases[s]);
        EXPECT_EQ(table.age(s), 0);
        EXPECT_EQ(table.findSession(opened.id), bases[s]);
    }
    EXPECT_EQ(table.age(3), -1);
}

TEST(SessionTable, FullTableReplacesTheOldestFirstOfEquals) {
    SessionTable table(ScriptedDraw{});
    std::vector<int32_t> ids;
    for (int s = 0; s < SessionTable::kSlots; ++s) ids.push_back(table.openSession().id);
    // All at age 0: slot 0 goes.
    EXPECT_EQ(table.openSession().clientBase, 3);
    EXPECT_EQ(table.findSession(ids[0]), -1);
    // Everyone but slots 4 and 9 looked up after them: those two are the oldest, 4 first.
    for (int s = 0; s < SessionTable::kSlots; ++s) {
        if (s != 4 && s != 9) table.findSession(table.id(s));
    }
    EXPECT_EQ(table.age(4), table.age(9));
    EXPECT_EQ(table.openSession().clientBase, 2 * 4 + 3);
    EXPECT_EQ(table.openSession().clientBase, 2 * 9 + 3);
}

TEST(SessionTable, DrawnIdEqualToAnyIdInTheTableIsRaised) {
    SessionTable table(ScriptedDraw{{7, 7, 8, 7}});
    EXPECT_EQ(table.openSession().id, 7);
    EXPECT_EQ(table.openSession().id, 8);
    EXPECT_EQ(table.openSession().id, 9);   // 8 clashes, then 9 is free
    EXPECT_EQ(table.openSession().id, 10);  // 7, 8, 9 taken
    std::set<int32_t> ids;
    for (int s = 0; s < 40; ++s) table.openSession();
    for (int s = 0; s < SessionTable::kSlots; ++s) ids.insert(table.id(s));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(SessionTable::kSlots));
}

TEST(SessionTable, IdsStayWithin0To32767WhateverTheDrawGives) {
    SessionTable table(ScriptedDraw{{-1, 32768 + 5, INT32_MAX}});
    for (int s = 0; s < SessionTable::kSlots; ++s) table.openSession();
    EXPECT_EQ(table.id(0), 32767);
    EXPECT_EQ(table.id(1), 5);
    EXPECT_EQ(table.id(2), 32768);  // 32767 is taken: raised past it
}

TEST(SessionTable, OldIdOfTheTakenSlotIsNotHandedOutAgain) {
    // Slot 0 holds 5 and is taken over: a draw of 5 must not give the old pages back their session.
    std::vector<int> draws{5};
    for (int s = 1; s < SessionTable::kSlots; ++s) draws.push_back(100 + s);
    draws.push_back(5);
    SessionTable table(ScriptedDraw{draws});
    for (int s = 0; s < SessionTable::kSlots; ++s) table.openSession();
    const SessionTable::Opened opened = table.openSession();
    EXPECT_EQ(opened.clientBase, 3);
    EXPECT_EQ(opened.id, 6);
}

TEST(SessionTable, UnknownLookupAgesAllOpenSlots) {
    SessionTable table(ScriptedDraw{});
    const int32_t a = table.openSession().id;
    table.openSession();
    EXPECT_EQ(table.findSession(32767 + 100), -1);
    EXPECT_EQ(table.findSession(-1), -1);
    EXPECT_EQ(table.age(0), 2);
    EXPECT_EQ(table.age(1), 2);
    EXPECT_EQ(table.age(2), -1);
    EXPECT_EQ(table.findSession(a), 3);
    EXPECT_EQ(table.age(0), 0);
    EXPECT_EQ(table.age(1), 3);
}

TEST(SessionTable, AgeSaturates) {
    SessionTable table(ScriptedDraw{});
    const int32_t a = table.openSession().id;
    const int32_t b = table.openSession().id;
    table.setAge(0, SessionTable::kMaxAge - 1);
    table.setAge(1, SessionTable::kMaxAge - 1);
    table.findSession(12345);
    EXPECT_EQ(table.age(0), SessionTable::kMaxAge);
    table.findSession(12345);
    EXPECT_EQ(table.age(0), 0x7FFFFFF0);
    EXPECT_EQ(table.age(1), 0x7FFFFFF0);
    EXPECT_EQ(table.findSession(a), 3);
    EXPECT_EQ(table.age(0), 0);
    EXPECT_EQ(table.age(1), 0x7FFFFFF0);
    EXPECT_EQ(table.findSession(b), 5);
}

TEST(SessionTable, ClientIndexes) {
    struct Case {
        int base;
        int32_t view;
        int index;
    } cases[] = {{3, 0, 3}, {3, 1, 4}, {3, 2, 5}, {3, 27, 30}, {3, 30, 30}, {3, -1, 2}, {3, -3, 0},
                 {3, -4, 30}, {29, 0, 29}, {29, 1, 30}, {27, 1, 28}, {3, INT32_MIN, 30}, {29, INT32_MAX, 30}};
    for (const Case& c : cases) {
        EXPECT_EQ(SessionTable::clientIndex(c.base, c.view), c.index) << c.base << " + " << c.view;
    }
}

TEST(SessionTable, TriggerCountersStartAtZeroAndAReusedSlotStartsAgain) {
    SessionTable table(ScriptedDraw{});
    for (int i = 0; i < web::kWebClients; ++i) EXPECT_EQ(table.lastTrigger(i), 0);
    for (int s = 0; s < SessionTable::kSlots; ++s) table.openSession();
    table.lastTrigger(3) = 4;
    table.lastTrigger(4) = 6;
    table.lastTrigger(5) = 8;
    table.lastTrigger(30) = 9;
    EXPECT_EQ(&table.lastTrigger(31), &table.lastTrigger(30));
    EXPECT_EQ(&table.lastTrigger(-1), &table.lastTrigger(30));
    EXPECT_EQ(table.openSession().clientBase, 3);
    EXPECT_EQ(table.lastTrigger(3), 0);
    EXPECT_EQ(table.lastTrigger(4), 0);
    EXPECT_EQ(table.lastTrigger(5), 8);
    EXPECT_EQ(table.lastTrigger(30), 9);
}

}  // namespace
