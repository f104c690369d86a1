// SPDX-License-Identifier: GPL-3.0-or-later
// Threads taking the bounded lock in every way exclude each other, and a
// bounded waiter gets the lock once its holder lets go.
#include "core/BoundedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Both tests run real threads against one BoundedLock and check results only once those threads
// have finished, through a future in the first and joins in the second. The first covers progress:
// a blocked lockWithin must return true after the unlock. The second mixes lock, try_lock and
// lockWithin and looks for two threads inside at once.
TEST(BoundedLockThreads, ABoundedWaiterTakesTheLockWhenTheHolderLetsGo) {
    BoundedLock lock;
    lock.lock();
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiting.store(true);
        const bool taken = lock.lockWithin(std::chrono::minutes(1));
        if (taken) lock.unlock();
        return taken;
    });
    while (!waiting.load()) std::this_thread::yield();
    // The flag is set just before lockWithin is called, so this pause gives the waiter time to
    // block; an immediate unlock could leave it a free lock to take.
    std::this_thread::sleep_for(10ms);
    lock.unlock();
    EXPECT_TRUE(waiter.get());
}

TEST(BoundedLockThreads, EveryWayOfTakingItExcludesTheOthers) {
    BoundedLock lock;
    int counter = 0;  // plain: ThreadSanitizer reports any unguarded access
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding the thread number staggers the methods: in round 0 threads 0, 1 and 2
                // start with lock, try_lock and lockWithin, and each thread then goes through all
                // three in turn.
                switch ((t + i) % 3) {
                    case 0: lock.lock(); break;
                    case 1:
                        while (!lock.try_lock()) std::this_thread::yield();
                        break;
                    default:
                        while (!lock.lockWithin(1ms)) {
                        }
                }
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is still between its take and its unlock.
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}
