// SPDX-License-Identifier: GPL-3.0-or-later
// The bounded lock refuses while held, by every way of taking it, and a hold
// releases only what it took.
#include "core/BoundedLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace std::chrono_literals;

// These tests use a single thread, so each refusal comes from a second take by the thread that
// already holds the lock: it is not recursive. Each test finishes with a successful try_lock,
// which shows that the earlier releases matched the takes.
TEST(BoundedLock, AHeldLockRefusesEveryBoundedTakeUntilReleased) {
    BoundedLock lock;
    lock.lock();
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.lockWithin(0ms));
    EXPECT_FALSE(lock.lockWithin(20ms));
    EXPECT_FALSE(BoundedLockHold(lock, 1ms).held());
    lock.unlock();

    // A limit of zero bounds the waiting, not the attempt: a free lock is still taken.
    EXPECT_TRUE(lock.lockWithin(0ms));
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(BoundedLock, WorksWithTheStandardLockHolders) {
    BoundedLock lock;
    {
        std::unique_lock held(lock, std::try_to_lock);
        ASSERT_TRUE(held.owns_lock());
        std::unique_lock other(lock, std::try_to_lock);
        EXPECT_FALSE(other.owns_lock());
    }
    // adopt_lock takes nothing itself and requires a lock already held, hence this take. The
    // adopting unique_lock releases it at the end of its scope; otherwise the lock_guard after it
    // would block.
    ASSERT_TRUE(lock.lockWithin(0ms));
    { std::unique_lock adopted(lock, std::adopt_lock); }
    { std::lock_guard guard(lock); }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(BoundedLock, AHoldReleasesWhatItTookAndOnlyThat) {
    BoundedLock lock;
    {
        BoundedLockHold hold(lock, 0ms);
        ASSERT_TRUE(hold.held());
        {
            BoundedLockHold refused(lock, 0ms);
            EXPECT_FALSE(refused.held());
        }
        EXPECT_FALSE(lock.try_lock());  // the refused hold left it taken
    }
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}
