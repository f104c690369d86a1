// SPDX-License-Identifier: GPL-3.0-or-later
// std::mutex and std::recursive_mutex as locks that clang's thread-safety
// analysis knows, and the scoped hold that takes one and waits on a
// condition variable with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/LockRank.h"
#include "platform/ThreadSafety.h"

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    // Its hold waits on a ConditionVariable with the mutex itself.
    friend class MutexLock;
    std::mutex mutex_;
};

// Taken again by the thread that holds it; the analysis sees the outermost hold.
class CAPABILITY("mutex") RecursiveMutex {
public:
    explicit RecursiveMutex(LockRank rank = LockRank::None) : rank_(rank) {}
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;
    void lock() ACQUIRE() {
        lock_rank::checkTake(rank_);
        mutex_.lock();
        lock_rank::noteTaken(rank_);
    }
    void unlock() RELEASE() {
        lock_rank::noteReleased(rank_);
        mutex_.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!mutex_.try_lock()) return false;
        lock_rank::noteTaken(rank_);
        return true;
    }

private:
    std::recursive_mutex mutex_;
    const LockRank rank_;
};

// Holds a Mutex for its scope; a ConditionVariable's wait lets it go meanwhile.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// Waits on a MutexLock: lets the lock go while it waits and holds it again
// when it returns. The caller tests its guarded condition in a loop, under the
// lock where the checks see it:
//     MutexLock lock(mutex_);
//     while (!done_) finished_.wait(lock);
class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    void notifyOne() noexcept { condition_.notify_one(); }
    void notifyAll() noexcept { condition_.notify_all(); }
    // May return without a notification; the caller tests again.
    void wait(MutexLock& lock) { condition_.wait(lock.lock_); }
    // False once the deadline has passed.
    bool waitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
        return condition_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::condition_variable condition_;
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};
