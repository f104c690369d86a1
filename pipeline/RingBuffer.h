// SPDX-License-Identifier: GPL-3.0-or-later
// Named ring of fixed capacity between one writing and one reading thread.
// Its state is two running totals; each side advances only its own. Writes,
// overlap-adds and sample reads take no lock, allocate nothing and never wait,
// so the audio callback can write a ring. Only the frame ring's read and the
// owner's reset share a mutex, which the encode and demodulator threads take.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/InstanceConfig.h"
#include "core/LogLimited.h"
#include "core/LogThrottle.h"
#include "core/MpxFrame.h"
#include "platform/Mutex.h"
#include "platform/Clock.h"

template <typename T, uint32_t Capacity>
class RingBuffer {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, MpxFrame>, "rings hold samples or frames");
    static_assert(Capacity > 0);

public:
    static constexpr uint32_t kCapacity = Capacity;

    struct Counters {
        uint64_t read;
        uint64_t write;
    };

    // Counters at 0 and the storage cleared (frames to the default frame).
    RingBuffer(std::string_view name, TessarelInstanceConfig* config) : config_(config), name_(name) {
        std::fill(data_, data_ + Capacity, T{});
    }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Reader side: copies up to count elements and consumes min(slidingSize,
    // copied) of them; the rest stay for the next read (overlapping windows).
    // A short read is logged and the part not read is zeroed.
    uint32_t readSamples(T* destination, uint32_t count, uint32_t slidingSize)
        requires std::is_same_v<T, float>
    {
        return read(destination, count, slidingSize);
    }

    // The frame ring's read. It excludes reset(), which the writing side runs
    // while this side may be reading: a read counter zeroed under a read in
    // progress would end up ahead of the write counter, and the wrapped fill
    // would hand out stale frames as new ones.
    uint32_t readFrames(T* destination, uint32_t count, uint32_t slidingSize)
        requires std::is_same_v<T, MpxFrame>
    {
        MutexLock lock(resetMutex_);
        return read(destination, count, slidingSize);
    }

    // Writer side: stores what fits and drops the rest, with a log line.
    uint32_t writeSamples(const T* source, uint32_t count) {
        const uint64_t write = writeCounter_.load();
        const uint64_t read = readCounter_.load();
        const uint32_t freeSpace = Capacity - (uint32_t(write) - uint32_t(read));
        const uint32_t stored = std::min(freeSpace, count);
        if (stored < count) log(fullWrites_, "Buffer too full: cannot write {:d} samples @ {} (writing {})", count, stored);
        const uint32_t position = uint32_t(write % Capacity);
        const uint32_t first = std::min(Capacity - position, stored);
        std::copy(source, source + first, data_ + position);
        std::copy(source + first, source + stored, data_);
        writeCounter_.fetch_add(stored);
        return stored;
    }

    // Writer side: adds the head of a window onto the tail the previous window
    // left beyond the write counter, stores the rest of it, and publishes
    // slidingSize samples. A window that would not fit is dropped whole.
    // Needs slidingSize <= size <= Capacity; other calls change nothing.
    void overlapAdd(const float* block, uint32_t size, uint32_t slidingSize)
        requires std::is_same_v<T, float>
    {
        if (slidingSize > size || size > Capacity) return;
        const uint64_t write = writeCounter_.load();
        const uint64_t read = readCounter_.load();
        if (write - read + size > Capacity) {
            log(fullWindows_, "Buffer too full: cannot write {:d} samples in sliding window @ {}", size);
            return;
        }
        const uint32_t overlap = size - slidingSize;
        const uint32_t position = uint32_t(write % Capacity);
        const uint32_t split = Capacity - position;  // the first window index that wraps
        // Sum and copy each run over at most two contiguous stretches.
        const uint32_t headEnd = std::min(split, overlap);
        for (uint32_t i = 0; i < headEnd; ++i) data_[position + i] += block[i];
        for (uint32_t i = headEnd; i < overlap; ++i) data_[position + i - Capacity] += block[i];
        const uint32_t tailEnd = std::clamp(split, overlap, size);
        if (tailEnd > overlap) std::copy(block + overlap, block + tailEnd, data_ + position + overlap);
        if (size > tailEnd) std::copy(block + tailEnd, block + size, data_ + (position + tailEnd - Capacity));
        writeCounter_.fetch_add(slidingSize);
    }

    // The owner's reset: the write counter to 0, then the read counter; the
    // storage keeps its contents. Runs on the writing side (or on a thread that
    // has both sides); waits for a frame read in progress to end.
    void reset() {
        MutexLock lock(resetMutex_);
        writeCounter_.store(0);
        readCounter_.store(0);
    }

    uint64_t readCounter() const noexcept { return readCounter_.load(); }
    uint64_t writeCounter() const noexcept { return writeCounter_.load(); }
    // Elements waiting: the 32-bit difference of the counters.
    uint32_t fill() const noexcept {
        const uint64_t write = writeCounter_.load();
        return uint32_t(write) - uint32_t(readCounter_.load());
    }
    // Both counters from one moment, never torn by a reset (takes the reset
    // lock: not for the audio thread).
    Counters counters() const {
        MutexLock lock(resetMutex_);
        return {readCounter_.load(), writeCounter_.load()};
    }

    const std::string& name() const noexcept { return name_; }
    // The storage, for inspection.
    const T* data() const noexcept { return data_; }

private:
    uint32_t read(T* destination, uint32_t count, uint32_t slidingSize) {
        const uint64_t write = writeCounter_.load();
        const uint64_t read = readCounter_.load();
        const uint32_t available = uint32_t(write) - uint32_t(read);
        const uint32_t copied = std::min(available, count);
        const uint32_t position = uint32_t(read % Capacity);
        const uint32_t first = std::min(Capacity - position, copied);
        std::copy(data_ + position, data_ + position + first, destination);
        std::copy(data_, data_ + (copied - first), destination + first);
        readCounter_.fetch_add(std::min(slidingSize, copied));
        if (copied < count) {
            log(shortReads_, "Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})", count, copied,
                slidingSize);
            if constexpr (std::is_same_v<T, float>) {
                std::fill(destination + copied, destination + count, 0.0f);
            } else {
                // The raw composite of the unread frames is left as it was.
                for (uint32_t i = copied; i < count; ++i) {
                    T& frame = destination[i];
                    frame.left = frame.right = frame.quadrature = frame.pilotPhase = frame.rds = 0.0f;
                }
            }
        }
        return copied;
    }

    // Each line can repeat per callback or per block: at most one a second.
    template <typename... More>
    void log(LogThrottle& throttle, const char* format, uint32_t count, const More&... more) const noexcept {
        if (config_) {
            logLimited(config_->logger(), throttle, platform::MonotonicClock::system().nowNs(),
                       TessarelLogger::LevelError, format, count, name_, more...);
        }
    }

    TessarelInstanceConfig* const config_;
    const std::string name_;
    // Guards no member (the counters are atomics): it keeps a reset out of a
    // frame read in progress.
    mutable Mutex resetMutex_;
    mutable LogThrottle fullWrites_;
    mutable LogThrottle fullWindows_;
    mutable LogThrottle shortReads_;
    std::atomic<uint64_t> readCounter_{0};
    std::atomic<uint64_t> writeCounter_{0};
    alignas(64) T data_[Capacity];
};
