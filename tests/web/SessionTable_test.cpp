// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

namespace {

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<web::SessionTable::Clock::time_point> at =
        std::make_shared<web::SessionTable::Clock::time_point>(std::chrono::hours(1));
    web::SessionTable::Clock::time_point operator()() const { return *at; }
    void advance(std::chrono::milliseconds by) const { *at += by; }
};

// The fill, the uses and the one open that must take a session, and whose.
struct TakeCase {
    const char* name;
    std::vector<uint32_t> holders;       // the owner of each of the 13 sessions, opened in order
    std::vector<int> usedLately;          // slots looked up 1 s before the open (after 10 s idle)
    uint32_t opener;
    int taken;                             // the slot the open takes
};

TEST(SessionTable, WhichSessionAFullTableGivesUp) {
    const std::vector<uint32_t> oneClient(SessionTable::kSlots, 7);
    std::vector<uint32_t> operatorFirst(SessionTable::kSlots, 2);
    operatorFirst[0] = 1;
    std::vector<uint32_t> everyoneOne;
    for (int s = 0; s < SessionTable::kSlots; ++s) everyoneOne.push_back(uint32_t(100 + s));
    std::vector<uint32_t> twoAndMany = operatorFirst;  // 1 holds slot 0, 3 holds slot 1, 2 the rest
    twoAndMany[1] = 3;
    const TakeCase cases[] = {
        // One client alone: the ageing rule, the first of equal ages.
        {"one client, all idle", oneClient, {}, 7, 0},
        {"one client, its own oldest although in use", oneClient, {0, 1, 2}, 7, 3},
        // The operator's idle session at slot 0 is the oldest, yet the client
        // over its share (7 of 13 for two clients) gives up its own.
        {"over its share: its own oldest", operatorFirst, {}, 2, 1},
        {"over its share, own in use: still its own", operatorFirst, {1, 2, 3}, 2, 4},
        // A newcomer under its share: the oldest session not in use.
        {"newcomer: the oldest idle one", operatorFirst, {}, 9, 0},
        {"newcomer: the operator's in use is kept", operatorFirst, {0}, 9, 1},
        // Everything in use: the holder of the most gives up its oldest.
        {"all in use: the greediest holder's oldest", twoAndMany, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 9, 2},
        {"all in use, one each: the oldest", everyoneOne, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}, 99, 1},
    };
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        SessionTable table(ScriptedDraw{}, clock);
        for (uint32_t owner : c.holders) table.openSession(owner);
        clock.advance(std::chrono::seconds(10));
        for (int slot : c.usedLately) table.findSession(table.id(slot));
        clock.advance(std::chrono::seconds(1));
        const std::vector<int32_t> before = [&] {
            std::vector<int32_t> ids;
            for (int s = 0; s < SessionTable::kSlots; ++s) ids.push_back(table.id(s));
            return ids;
        }();
        EXPECT_EQ(table.openSession(c.opener).clientBase, 2 * c.taken + 3);
        for (int s = 0; s < SessionTable::kSlots; ++s) {
            if (s != c.taken) {
                EXPECT_EQ(table.id(s), before[size_t(s)]) << s;
            }
        }
    }
}

// The operator's session (slot 0) is kept while its last use is under 5 s
// old, although it is the oldest, and taken after.
TEST(SessionTable, AUseProtectsForAFewSecondsOnly) {
    FakeClock clock;
    SessionTable table(ScriptedDraw{}, clock);
    table.openSession(1);
    for (int s = 1; s < SessionTable::kSlots; ++s) table.openSession(2);
    clock.advance(std::chrono::seconds(10));
    table.findSession(table.id(0));
    clock.advance(std::chrono::seconds(1));
    for (int s = 1; s < SessionTable::kSlots; ++s) table.findSession(table.id(s));
    clock.advance(std::chrono::milliseconds(3900));          // slot 0 used 4.9 s ago
    EXPECT_EQ(table.openSession(3).clientBase, 2 * 1 + 3);  // all in use: client 2 gives up its oldest
    clock.advance(std::chrono::milliseconds(200));          // 5.1 s
    EXPECT_EQ(table.openSession(4).clientBase, 2 * 0 + 3);
}

}  // namespace
