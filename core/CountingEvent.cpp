// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/CountingEvent.h"

#include <chrono>
#include <algorithm>

// Keeps a count of posts and a one-shot cancel flag under one mutex; post and cancel wake the
// waiters, which then recheck both. wait and take use up just the posts they ask for, while
// waitFor uses up the whole count. The first waiter to report a cancel clears it.
void CountingEvent::post(uint32_t n) {
    {
        MutexLock lock(mutex_);
        count_ += static_cast<int32_t>(n);
    }
    condition_.notifyAll();
}

bool CountingEvent::wait() {
    return take(1);
}

bool CountingEvent::take(uint32_t n) {
    MutexLock lock(mutex_);
    const int32_t needed = n == 0 ? 0 : static_cast<int32_t>(n);
    while (count_ < needed && !cancelled_) {
        condition_.wait(lock);
    }
    // Tested before the count is reduced, so a pending cancel wins even over enough later posts,
    // which stay counted.
    if (cancelled_) {
        cancelled_ = false;
        return false;
    }
    count_ -= needed;
    return true;
}

CountingEvent::WaitResult CountingEvent::waitFor(double seconds) {
    MutexLock lock(mutex_);
    if (auto result = consume()) return *result;
    if (!(seconds > 0.0)) return WaitResult::TimedOut;  // NaN too

    // The cap keeps the conversion in range: with nanosecond ticks, 1e9 seconds is 1e18, below the
    // int64 limit.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
    for (;;) {
        const bool beforeDeadline = condition_.waitUntil(lock, deadline);
        if (auto result = consume()) return *result;
        if (!beforeDeadline) return WaitResult::TimedOut;
    }
}

std::optional<CountingEvent::WaitResult> CountingEvent::consume() {
    // Posts win here, unlike in take: after cancel and then post(3), one call returns Posted and
    // the next Cancelled.
    if (count_ > 0) {
        count_ = 0;
        return WaitResult::Posted;
    }
    if (cancelled_) {
        cancelled_ = false;
        return WaitResult::Cancelled;
    }
    return std::nullopt;
}

void CountingEvent::cancel() {
    {
        MutexLock lock(mutex_);
        cancelled_ = true;
        count_ = 0;
    }
    condition_.notifyAll();
}

void CountingEvent::clear() {
    MutexLock lock(mutex_);
    count_ = 0;
}

int32_t CountingEvent::count() const {
    MutexLock lock(mutex_);
    return count_;
}

bool CountingEvent::cancelPending() const {
    MutexLock lock(mutex_);
    return cancelled_;
}
