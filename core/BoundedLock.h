// SPDX-License-Identifier: GPL-3.0-or-later
// A mutex that can also be taken with a time limit. Built from a flag, a mutex
// and a condition variable so that ThreadSanitizer sees every wait (it cannot
// see the wait inside try_lock_for), and a waiter wakes as soon as the holder
// lets go instead of polling. ThreadSanitizer is told of the lock itself as
// well: it sees BoundedLocks ordered against each other and other mutexes, and
// reports two taken in both orders. Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock (with try_to_lock or adopt_lock) work;
// BoundedLockHold with adopt_lock is the hold that clang's lock checks see.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/LockRank.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

#if defined(__SANITIZE_THREAD__)
#define TESSAREL_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSAREL_TSAN_LOCKS 1
#endif
#endif
#if defined(TESSAREL_TSAN_LOCKS)
#include <sanitizer/tsan_interface.h>
#endif

class CAPABILITY("mutex") BoundedLock {
public:
    // The rank names the lock's place in the order of the main locks (platform/LockRank.h).
    explicit BoundedLock(LockRank rank = LockRank::None) : rank_(rank) {
#if defined(TESSAREL_TSAN_LOCKS)
        __tsan_mutex_create(&tsanAddress_, 0);
#endif
    }
    ~BoundedLock() {
#if defined(TESSAREL_TSAN_LOCKS)
        __tsan_mutex_destroy(&tsanAddress_, 0);
#endif
    }
    BoundedLock(const BoundedLock&) = delete;
    BoundedLock& operator=(const BoundedLock&) = delete;

    // True when taken within the time.
    bool lockWithin(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        lock_rank::checkTake(rank_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        {
            MutexLock lock(mutex_);
            while (held_ && free_.waitUntil(lock, deadline)) {
            }
            if (held_) return false;
            held_ = true;
        }
        taken(0);
        return true;
    }
    void lock() ACQUIRE() {
        lock_rank::checkTake(rank_);
        {
            MutexLock lock(mutex_);
            while (held_) free_.wait(lock);
            held_ = true;
        }
        taken(0);
    }
    bool try_lock() TRY_ACQUIRE(true) {
        {
            MutexLock lock(mutex_);
            if (held_) return false;
            held_ = true;
        }
        // Never waits, so takes no place in the order.
        taken(kTry);
        return true;
    }
    void unlock() RELEASE() {
        lock_rank::noteReleased(rank_);
#if defined(TESSAREL_TSAN_LOCKS)
        __tsan_mutex_pre_unlock(&tsanAddress_, 0);
#endif
        {
            MutexLock lock(mutex_);
            held_ = false;
        }
        free_.notifyOne();
#if defined(TESSAREL_TSAN_LOCKS)
        __tsan_mutex_post_unlock(&tsanAddress_, 0);
#endif
    }

private:
#if defined(TESSAREL_TSAN_LOCKS)
    static constexpr unsigned kTry = __tsan_mutex_try_lock;
#else
    static constexpr unsigned kTry = 1;
#endif
    // ThreadSanitizer is told of the lock once it is held, so that it sees
    // this lock (not its inner mutex) ordered against the others and handed on.
    void taken([[maybe_unused]] unsigned flags) noexcept {
#if defined(TESSAREL_TSAN_LOCKS)
        __tsan_mutex_pre_lock(&tsanAddress_, flags);
        __tsan_mutex_post_lock(&tsanAddress_, flags, 0);
#endif
        lock_rank::noteTaken(rank_);
    }

    Mutex mutex_;
    ConditionVariable free_;
    bool held_ GUARDED_BY(mutex_) = false;
    const LockRank rank_;
#if defined(TESSAREL_TSAN_LOCKS)
    // Where ThreadSanitizer knows the lock: apart from the inner mutex, which it sees as well.
    char tsanAddress_ = 0;
#endif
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
