// SPDX-License-Identifier: GPL-3.0-or-later
// Counting event between threads: posts add to a count that waits take from;
// a cancel wakes a waiter without a count.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Mutex.h"

class CountingEvent {
public:
    enum class WaitResult { Posted, Cancelled, TimedOut };

    // Adds n to the count and wakes every waiter.
    void post(uint32_t n = 1);

    // Takes one count, waiting without limit. Returns false when a cancel ended
    // the wait instead (the count is left alone).
    bool wait();

    // Waits until the count reaches n and takes n of it (the encode thread's form).
    // Returns false when a cancel ended the wait.
    bool take(uint32_t n);

    // Waits up to the given seconds: a post ends the wait and takes every pending
    // count at once; a cancel ends it and is consumed; the deadline ends it with
    // nothing consumed. Spurious wake-ups keep the deadline. A period that is not
    // above 0 only looks.
    WaitResult waitFor(double seconds);

    // Wakes a waiter without a count and zeroes the count. The cancel stays
    // pending until a wait consumes it, so a stop that falls between a thread's
    // running test and its wait is not lost.
    void cancel();

    // Sets the count to 0; a pending cancel stays.
    void clear();

    int32_t count() const;
    bool cancelPending() const;

private:
    // A post's count or a cancel, taken; nothing when neither is pending.
    std::optional<WaitResult> consume() REQUIRES(mutex_);

    mutable Mutex mutex_;
    ConditionVariable condition_;
    int32_t count_ GUARDED_BY(mutex_) = 0;
    bool cancelled_ GUARDED_BY(mutex_) = false;
};
