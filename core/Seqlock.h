// SPDX-License-Identifier: GPL-3.0-or-later
// Sequence lock for small records that one thread writes and others read
// without blocking either side. The payload is held in atomic words so that a
// torn read is a retry, never a data race.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
class Seqlock {
    static_assert(std::is_trivially_copyable_v<T>, "Seqlock holds plain records");
    static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

public:
    Seqlock() noexcept { store(T{}); }
    explicit Seqlock(const T& value) noexcept { store(value); }

    // Writes the record unless another writer is busy, in which case this write
    // is dropped (returns false). Never blocks.
    bool tryStore(const T& value) noexcept {
        uint64_t sequence = sequence_.load(std::memory_order_relaxed);
        if ((sequence & 1) != 0 ||
            !sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed))
            return false;
        uint64_t words[kWords] = {};
        std::memcpy(words, &value, sizeof(T));
        // Release on each word: a reader that sees a new word also sees the odd sequence.
        for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
        return true;
    }

    // Single writer: the write always lands.
    void store(const T& value) noexcept {
        while (!tryStore(value)) {
        }
    }

    T load() const noexcept {
        uint64_t words[kWords];
        for (;;) {
            const uint64_t before = sequence_.load(std::memory_order_acquire);
            if ((before & 1) != 0) continue;
            // Acquire on each word keeps the second sequence load after them.
            for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) break;
        }
        T value;
        std::memcpy(&value, words, sizeof(T));
        return value;
    }

private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint64_t> words_[kWords] = {};
};
