// SPDX-License-Identifier: GPL-3.0-or-later
#include "LogThrottle.h"

#include <fmt/format.h>

// The winner of a compare-and-swap, on reported_ for the first line and on lastNs_ for later ones,
// writes and takes the count that the others left in suppressed_.
bool LogThrottle::take(int64_t nowNs, uint64_t& more) noexcept {
    int64_t last = lastNs_.load(std::memory_order_acquire);
    if (reported_.load(std::memory_order_acquire)) {
        // With 1 s spacing, a call 0.9 s after the last line is counted; at 1.0 s it competes for
        // lastNs_.
        if (nowNs - last < spacingNs_ || !lastNs_.compare_exchange_strong(last, nowNs, std::memory_order_acq_rel)) {
            suppressed_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } else {
        bool expected = false;
        if (!reported_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            suppressed_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        lastNs_.store(nowNs, std::memory_order_release);
    }
    more = suppressed_.exchange(0, std::memory_order_relaxed);
    return true;
}

// lastNs_ can stay stale: take() ignores it while reported_ is false.
void LogThrottle::reset() noexcept {
    suppressed_.store(0, std::memory_order_relaxed);
    reported_.store(false, std::memory_order_release);
}

std::string LogThrottle::withCount(const std::string& text, uint64_t more, const char* noun) {
    if (more == 0) return text;
    return fmt::format("{} ({} more {})", text, more, noun);
}

bool KeyedLogThrottle::take(int key, int64_t nowNs, uint64_t& more) {
    MutexLock lock(mutex_);
    // Built in place, since its atomics cannot be copied or moved.
    return throttles_.try_emplace(key, spacingNs_).first->second.take(nowNs, more);
}
