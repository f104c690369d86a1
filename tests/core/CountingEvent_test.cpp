// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/CountingEvent.h"

namespace {

using Result = CountingEvent::WaitResult;

// Each row of a table drives a fresh CountingEvent through one scenario on a single thread. The
// before step posts, cancels or clears, then act makes one waiting call and turns its outcome into
// text, so that bool and WaitResult calls share one comparison. The count and the pending cancel
// are read last, since the waiting call itself changes them.
struct Case {
    std::string name;
    std::function<void(CountingEvent&)> before;
    std::function<std::string(CountingEvent&)> act;  // result as text
    std::string expected;
    int32_t countAfter;
    bool cancelAfter;
};

std::string text(Result r) {
    switch (r) {
        case Result::Posted: return "posted";
        case Result::Cancelled: return "cancelled";
        case Result::TimedOut: return "timeout";
    }
    // Reached only by a value outside the three listed results, which then fails the comparison
    // with the expected text.
    return "?";
}

// wait has no time limit, so rows using it must leave a count or a cancel pending, or the test
// would hang.
auto waitOnce = [](CountingEvent& e) { return std::string(e.wait() ? "took" : "cancelled"); };
// The limit of 0.01 seconds lets rows with nothing pending end as a timeout.
auto waitBriefly = [](CountingEvent& e) { return text(e.waitFor(0.01)); };

TEST(CountingEvent, CasesThatDoNotBlock) {
    // The order inside a before step matters. post(2) then cancel() leaves count 0, while cancel()
    // then post(2) leaves 2, and both waits report cancelled. Likewise, after post(3) wait leaves
    // 2 but waitFor leaves 0.
    const std::vector<Case> cases = {
        {"wait takes one count", [](CountingEvent& e) { e.post(3); }, waitOnce, "took", 2, false},
        {"waitFor takes every pending count", [](CountingEvent& e) { e.post(3); }, waitBriefly, "posted", 0, false},
        {"cancel without a waiter is kept for the next wait", [](CountingEvent& e) { e.cancel(); }, waitOnce,
         "cancelled", 0, false},
        {"cancel zeroes the count", [](CountingEvent& e) { e.post(2); e.cancel(); }, waitOnce, "cancelled", 0,
         false},
        {"a pending cancel wins over a later count and leaves it",
         [](CountingEvent& e) { e.cancel(); e.post(2); }, waitOnce, "cancelled", 2, false},
        {"waitFor consumes a pending cancel", [](CountingEvent& e) { e.cancel(); }, waitBriefly, "cancelled", 0,
         false},
        {"clear drops the count", [](CountingEvent& e) { e.post(2); e.clear(); }, waitBriefly, "timeout", 0, false},
        {"clear keeps a pending cancel", [](CountingEvent& e) { e.cancel(); e.clear(); }, waitOnce, "cancelled", 0,
         false},
        {"zero period only looks", [](CountingEvent&) {}, [](CountingEvent& e) { return text(e.waitFor(0.0)); },
         "timeout", 0, false},
        {"negative period only looks", [](CountingEvent&) {},
         [](CountingEvent& e) { return text(e.waitFor(-1.0)); }, "timeout", 0, false},
        {"NaN period only looks", [](CountingEvent&) {},
         [](CountingEvent& e) { return text(e.waitFor(std::nan(""))); }, "timeout", 0, false},
        {"zero period still takes a count", [](CountingEvent& e) { e.post(1); },
         [](CountingEvent& e) { return text(e.waitFor(0.0)); }, "posted", 0, false},
        {"take needs the whole amount", [](CountingEvent& e) { e.post(5); },
         [](CountingEvent& e) { return std::string(e.take(3) ? "took" : "cancelled"); }, "took", 2, false},
        {"take ends on cancel", [](CountingEvent& e) { e.post(2); e.cancel(); },
         [](CountingEvent& e) { return std::string(e.take(3) ? "took" : "cancelled"); }, "cancelled", 0, false},
        {"deadline consumes nothing", [](CountingEvent&) {}, waitBriefly, "timeout", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new event for each row keeps leftover counts or cancels from reaching the next one.
        CountingEvent event;
        c.before(event);
        EXPECT_EQ(c.act(event), c.expected);
        EXPECT_EQ(event.count(), c.countAfter);
        // Expected false in every row: either no cancel was made or the waiting call consumed it.
        EXPECT_EQ(event.cancelPending(), c.cancelAfter);
    }
}

}  // namespace
