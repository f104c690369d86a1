// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LogThrottle.h"

#include <gtest/gtest.h>

namespace {

TEST(LogThrottle, FirstAtOnceThenOncePerSpacingWithTheCount) {
    LogThrottle throttle(LogThrottle::kSecondNs);
    struct Step {
        int64_t nowNs;
        bool written;
        uint64_t more;
    };
    const Step steps[] = {
        {5, true, 0},                                 // first: at once
        {6, false, 0},         {500'000'000, false, 0},  // within the second: counted
        {1'000'000'004, false, 0},                     // one ns short of the spacing
        {1'000'000'005, true, 3},                      // due: carries the three held back
        {3'000'000'000, true, 0},                      // a quiet gap: nothing held back
    };
    for (const Step& step : steps) {
        uint64_t more = 99;
        EXPECT_EQ(throttle.take(step.nowNs, more), step.written) << step.nowNs;
        if (step.written) {
            EXPECT_EQ(more, step.more) << step.nowNs;
        }
    }
}

TEST(LogThrottle, ResetWritesTheNextAtOnceAndTextCarriesTheCount) {
    LogThrottle throttle(LogThrottle::kMinuteNs);
    uint64_t more = 0;
    ASSERT_TRUE(throttle.take(0, more));
    EXPECT_FALSE(throttle.take(1, more));
    throttle.reset();
    EXPECT_TRUE(throttle.take(2, more));
    EXPECT_EQ(more, 0u);
    EXPECT_EQ(LogThrottle::withCount("Lost", 0), "Lost");
    EXPECT_EQ(LogThrottle::withCount("Lost", 7, "failures"), "Lost (7 more failures)");
}

}  // namespace
