// SPDX-License-Identifier: GPL-3.0-or-later
// The server lock: each server's own lock, taken with a time limit by a
// worker around every routed request that reads or changes the web
// interface's state (the session table, the frames pages' state, the
// workers' entry integers), before the settings lock. The lock checks know
// the lock of every server by one name, `serverLock`: whatever server the
// code runs in, the state it reaches is that server's.
#pragma once

#include <chrono>
#include <mutex>

#include "core/BoundedLock.h"
#include "platform/ThreadSafety.h"

namespace web {

// The name the lock checks give the server lock; never taken itself.
class CAPABILITY("mutex") ServerLockName {};
extern ServerLockName serverLock;

// Taking or letting go of the inner lock is taking or letting go of `serverLock`,
// which the checks cannot see inside: the bodies are left out of them.
class ServerLock {
public:
    bool lockWithin(std::chrono::milliseconds timeout) TRY_ACQUIRE(true, serverLock) NO_THREAD_SAFETY_ANALYSIS {
        return lock_.lockWithin(timeout);
    }
    // For tests: without a time limit (std::lock_guard).
    void lock() ACQUIRE(serverLock) NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }
    void unlock() RELEASE(serverLock) NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }

private:
    BoundedLock lock_{LockRank::Server};
};

// Holds the server lock, taken with lockWithin, to the end of its scope.
class SCOPED_CAPABILITY ServerLockHold {
public:
    ServerLockHold(ServerLock& lock, std::adopt_lock_t) REQUIRES(serverLock) : lock_(lock) {}
    ~ServerLockHold() RELEASE() { lock_.unlock(); }
    ServerLockHold(const ServerLockHold&) = delete;
    ServerLockHold& operator=(const ServerLockHold&) = delete;

private:
    ServerLock& lock_;
};

}  // namespace web
