// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/CountingEvent.h"

#include <chrono>
#include <algorithm>
#include <optional>

void CountingEvent::post(uint32_t n) {
    {
        std::lock_guard lock(mutex_);
        count_ += static_cast<int32_t>(n);
    }
    condition_.notify_all();
}

bool CountingEvent::wait() {
    return take(1);
}

bool CountingEvent::take(uint32_t n) {
    std::unique_lock lock(mutex_);
    const int32_t needed = n == 0 ? 0 : static_cast<int32_t>(n);
    while (count_ < needed && !cancelled_) {
        condition_.wait(lock);
    }
    if (cancelled_) {
        cancelled_ = false;
        return false;
    }
    count_ -= needed;
    return true;
}

CountingEvent::WaitResult CountingEvent::waitFor(double seconds) {
    std::unique_lock lock(mutex_);
    auto consume = [this]() -> std::optional<WaitResult> {
        if (count_ > 0) {
            count_ = 0;
            return WaitResult::Posted;
        }
        if (cancelled_) {
            cancelled_ = false;
            return WaitResult::Cancelled;
        }
        return std::nullopt;
    };
    if (auto result = consume()) return *result;
    if (!(seconds > 0.0)) return WaitResult::TimedOut;  // NaN too

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
    for (;;) {
        const auto status = condition_.wait_until(lock, deadline);
        if (auto result = consume()) return *result;
        if (status == std::cv_status::timeout) return WaitResult::TimedOut;
    }
}

void CountingEvent::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        count_ = 0;
    }
    condition_.notify_all();
}

void CountingEvent::clear() {
    std::lock_guard lock(mutex_);
    count_ = 0;
}

int32_t CountingEvent::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool CountingEvent::cancelPending() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}
