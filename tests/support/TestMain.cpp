// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/LockRank.h"

int main(int argc, char** argv) {
    // Log and status lines are in local time; tests expect UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
    // A test ends at the first lock taken out of order; the program logs it and goes on.
    lock_rank::setBreakHandler(lock_rank::endProgramOnBreak);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
