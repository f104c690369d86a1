// SPDX-License-Identifier: GPL-3.0-or-later
// A mutex that can also be taken with a time limit. Built from a flag, a mutex
// and a condition variable so that ThreadSanitizer sees every wait (it cannot
// see the wait inside try_lock_for), and a waiter wakes as soon as the holder
// lets go instead of polling. Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock (with try_to_lock or adopt_lock) work;
// BoundedLockHold with adopt_lock is the hold that clang's lock checks see.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

class CAPABILITY("mutex") BoundedLock {
public:
    BoundedLock() = default;
    BoundedLock(const BoundedLock&) = delete;
    BoundedLock& operator=(const BoundedLock&) = delete;

    // True when taken within the time.
    bool lockWithin(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(mutex_);
        while (held_ && free_.waitUntil(lock, deadline)) {
        }
        if (held_) return false;
        held_ = true;
        return true;
    }
    void lock() ACQUIRE() {
        MutexLock lock(mutex_);
        while (held_) free_.wait(lock);
        held_ = true;
    }
    bool try_lock() TRY_ACQUIRE(true) {
        MutexLock lock(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    void unlock() RELEASE() {
        {
            MutexLock lock(mutex_);
            held_ = false;
        }
        free_.notifyOne();
    }

private:
    Mutex mutex_;
    ConditionVariable free_;
    bool held_ GUARDED_BY(mutex_) = false;
};

// Releases a taken BoundedLock when it goes out of scope. Taken with
// lockWithin and then adopted, the lock checks know it is held:
//     if (!lock.lockWithin(timeout)) return refused();
//     BoundedLockHold hold(lock, std::adopt_lock);
// For tests: taken with a time limit here, whether it is held is known only at
// run time, and held() says it; the checks cannot follow that (they warn at
// its end), so the product adopts instead.
class SCOPED_CAPABILITY BoundedLockHold {
public:
    BoundedLockHold() = default;
    BoundedLockHold(BoundedLock& lock, std::adopt_lock_t) REQUIRES(lock) : lock_(&lock) {}
    BoundedLockHold(BoundedLock& lock, std::chrono::milliseconds timeout)
        : lock_(lock.lockWithin(timeout) ? &lock : nullptr) {}
    ~BoundedLockHold() RELEASE() {
        if (lock_) lock_->unlock();
    }
    BoundedLockHold(const BoundedLockHold&) = delete;
    BoundedLockHold& operator=(const BoundedLockHold&) = delete;
    bool held() const noexcept { return lock_ != nullptr; }

private:
    BoundedLock* lock_ = nullptr;
};
