// SPDX-License-Identifier: GPL-3.0-or-later
// Clocks behind small interfaces so that tests can drive time.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Steady time in nanoseconds (CLOCK_MONOTONIC); packet and pacing times use it.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual int64_t nowNs() const noexcept;
    static const MonotonicClock& system() noexcept;
};

class FakeMonotonicClock final : public MonotonicClock {
public:
    explicit FakeMonotonicClock(int64_t startNs = 0) noexcept : now_(startNs) {}
    int64_t nowNs() const noexcept override { return now_.load(std::memory_order_relaxed); }
    void set(int64_t ns) noexcept { now_.store(ns, std::memory_order_relaxed); }
    void advance(int64_t ns) noexcept { now_.fetch_add(ns, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> now_;
};

// Wall time in 100-ns units since 1970 (CLOCK_REALTIME); log and status stamps use it.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t now100ns() const noexcept;
    static const WallClock& system() noexcept;
};

class FakeWallClock final : public WallClock {
public:
    explicit FakeWallClock(int64_t start100ns = 0) noexcept : now_(start100ns) {}
    int64_t now100ns() const noexcept override { return now_.load(std::memory_order_relaxed); }
    void set(int64_t t) noexcept { now_.store(t, std::memory_order_relaxed); }
    void advance(int64_t t) noexcept { now_.fetch_add(t, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> now_;
};

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100-ns units
constexpr int64_t kTicksPerMillisecond = 10'000;

struct LocalTime {
    int year;
    int month;  // 1..12
    int day;
    int hour;
    int minute;
    int second;
    int millisecond;
};

// Local calendar time of a wall-clock stamp (localtime_r: not for real-time threads).
LocalTime toLocalTime(int64_t time100ns) noexcept;

// Wall-clock stamp of a local calendar time; the local zone's daylight rules apply.
int64_t fromLocalTime(const LocalTime& t) noexcept;

// The first local 03:00 (or other hour) strictly after the given stamp.
int64_t nextLocalHour(int64_t time100ns, int hour) noexcept;

}  // namespace platform
