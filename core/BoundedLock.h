// SPDX-License-Identifier: GPL-3.0-or-later
// A mutex that can also be taken with a time limit. Built from a flag, a mutex
// and a condition variable so that ThreadSanitizer sees every wait (it cannot
// see the wait inside try_lock_for), and a waiter wakes as soon as the holder
// lets go instead of polling. Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock (with try_to_lock or adopt_lock) work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class BoundedLock {
public:
    BoundedLock() = default;
    BoundedLock(const BoundedLock&) = delete;
    BoundedLock& operator=(const BoundedLock&) = delete;

    // True when taken within the time.
    bool lockWithin(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_for(lock, timeout, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void lock() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

// Releases a taken BoundedLock when it goes out of scope.
class BoundedLockHold {
public:
    BoundedLockHold() = default;
    BoundedLockHold(BoundedLock& lock, std::chrono::milliseconds timeout)
        : lock_(lock.lockWithin(timeout) ? &lock : nullptr) {}
    ~BoundedLockHold() {
        if (lock_) lock_->unlock();
    }
    BoundedLockHold(const BoundedLockHold&) = delete;
    BoundedLockHold& operator=(const BoundedLockHold&) = delete;
    bool held() const noexcept { return lock_ != nullptr; }

private:
    BoundedLock* lock_ = nullptr;
};
