// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/Mutex.h"

// Spaces the lines of a message that can repeat per block, per datagram or
// per retry: the first is written at once, later ones within the spacing are
// only counted, and the count goes with the next line written. Safe to call
// from several threads; a caller that loses a race just counts.
class LogThrottle {
public:
    static constexpr int64_t kSecondNs = 1'000'000'000;
    static constexpr int64_t kMinuteNs = 60 * kSecondNs;

    explicit LogThrottle(int64_t spacingNs = kSecondNs) noexcept : spacingNs_(spacingNs) {}

    // True when the line may be written now; more receives how many were
    // held back since the last line written.
    bool take(int64_t nowNs, uint64_t& more) noexcept;

    // The next occurrence is written at once again (after a recovery).
    void reset() noexcept;

    // "text" alone, or "text (N more <noun>)" when lines were held back.
    static std::string withCount(const std::string& text, uint64_t more, const char* noun = "suppressed");

private:
    const int64_t spacingNs_;
    std::atomic<bool> reported_{false};
    std::atomic<int64_t> lastNs_{0};
    std::atomic<uint64_t> suppressed_{0};
};

// A LogThrottle for each key (a parameter's id, a kind of request), made at
// the key's first line: for what a client can cause as fast as it sends, so
// that one kind held back never silences another. Safe from several threads.
class KeyedLogThrottle {
public:
    explicit KeyedLogThrottle(int64_t spacingNs = LogThrottle::kMinuteNs) noexcept : spacingNs_(spacingNs) {}

    // As LogThrottle::take, for the key's own lines.
    bool take(int key, int64_t nowNs, uint64_t& more);

private:
    const int64_t spacingNs_;
    Mutex mutex_;
    std::map<int, LogThrottle> throttles_ GUARDED_BY(mutex_);
};
