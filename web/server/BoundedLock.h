// SPDX-License-Identifier: GPL-3.0-or-later
// A lock taken with a time limit. Built from a flag, a mutex and a condition
// variable so that ThreadSanitizer sees every wait, and a waiter wakes as soon
// as the holder lets go instead of polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace web {

class BoundedLock {
public:
    // True when taken within the time.
    bool lockWithin(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!free_.wait_for(lock, timeout, [this] { return !held_; })) return false;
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

// Taken after the server lock around every routed request, and around every
// save of the settings by the web server.
BoundedLock& globalSettingsMutex();

}  // namespace web
