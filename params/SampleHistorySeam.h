// SPDX-License-Identifier: GPL-3.0-or-later
// What the scope displays need of a sample history: the read position of each
// client, the ring's size and rate, and a request for a larger ring.
#pragma once

#include <atomic>
#include <cstdint>

class SampleHistoryView {
public:
    static constexpr int kReadSlots = 32;  // client indexes 0..30 plus a display's client offset

    virtual ~SampleHistoryView() = default;

    // The client's read position in the ring, 0 .. capacity() - 1.
    virtual int64_t readPosition(int slot) const = 0;
    // Samples the ring holds.
    virtual int64_t capacity() const = 0;
    // Samples per second entering the ring.
    virtual double ringRate() const = 0;
    virtual int oversampling() const = 0;

    // The size that the displays ask for; it only ever grows.
    std::atomic<int64_t> requestedCapacity{0};

    // Raises the request to at least need.
    void requestCapacity(int64_t need) noexcept {
        int64_t current = requestedCapacity.load();
        while (current < need && !requestedCapacity.compare_exchange_weak(current, need)) {
        }
    }
};
