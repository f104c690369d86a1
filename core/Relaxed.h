// SPDX-License-Identifier: GPL-3.0-or-later
// A value that one thread writes whole and others read at their next use: no
// ordering with other data is implied, only freedom from torn reads.
#pragma once

#include <atomic>

template <typename T>
class Relaxed {
public:
    constexpr Relaxed(T value = T{}) noexcept : value_(value) {}
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    operator T() const noexcept { return value_.load(std::memory_order_relaxed); }
    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    Relaxed& operator=(T value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
    T exchange(T value) noexcept { return value_.exchange(value, std::memory_order_relaxed); }
    // Raises the value to at least value (a NaN never raises it).
    void raiseTo(T value) noexcept {
        T seen = value_.load(std::memory_order_relaxed);
        while (value > seen && !value_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<T> value_;
};
