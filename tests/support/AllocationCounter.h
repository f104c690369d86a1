// SPDX-License-Identifier: GPL-3.0-or-later
// Counts heap allocations made by the current thread, for tests of code that
// must not allocate (real-time paths). The test programs replace the global
// operator new with a counting one; include this header and use the counter.
// The same replacements can log the aligned allocations and releases of a
// thread in order, and make a chosen allocation of a thread fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

uint64_t threadAllocationCount() noexcept;

// Allocations made by the calling thread while the scope is alive.
class AllocationScope {
public:
    AllocationScope() noexcept : start_(threadAllocationCount()) {}
    uint64_t count() const noexcept { return threadAllocationCount() - start_; }

private:
    uint64_t start_;
};

// One call of the aligned operator new or delete.
struct AlignedAllocationEvent {
    bool release;
    void* pointer;
    std::size_t size;  // 0 for a release that was not given the size
    std::size_t alignment;
};

// Records the calling thread's aligned allocations and releases, in order,
// while alive; the observer, when given, sees each event as it happens (it
// must not allocate). Keeps the first kCapacity events and counts the rest.
class AlignedAllocationLog {
public:
    static constexpr std::size_t kCapacity = 64;
    using Observer = void (*)(const AlignedAllocationEvent&) noexcept;

    explicit AlignedAllocationLog(Observer observer = nullptr) noexcept;
    ~AlignedAllocationLog();
    AlignedAllocationLog(const AlignedAllocationLog&) = delete;
    AlignedAllocationLog& operator=(const AlignedAllocationLog&) = delete;

    std::size_t size() const noexcept { return size_ < kCapacity ? size_ : kCapacity; }
    std::size_t dropped() const noexcept { return size_ < kCapacity ? 0 : size_ - kCapacity; }
    const AlignedAllocationEvent& operator[](std::size_t i) const noexcept { return events_[i]; }

    void record(const AlignedAllocationEvent& event) noexcept;

private:
    AlignedAllocationEvent events_[kCapacity];
    std::size_t size_ = 0;
    Observer observer_;
    AlignedAllocationLog* previous_;
};

// While alive, the k-th (1-based) allocation of the given kind that the
// calling thread makes from now on throws std::bad_alloc instead.
class AllocationFailure {
public:
    enum class Kind { Plain, Aligned };

    AllocationFailure(Kind kind, uint64_t k) noexcept;
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    bool fired() const noexcept { return fired_; }
    // true when this allocation is the one to fail (counts it).
    bool failNow(Kind kind) noexcept;

private:
    Kind kind_;
    uint64_t remaining_;
    bool fired_ = false;
    AllocationFailure* previous_;
};

// While alive, the k-th (1-based) plain allocation from now on made by any
// thread of the given name (as the system keeps it, at most 15 characters)
// throws std::bad_alloc: a fault inside a thread the test did not start.
// One at a time.
class NamedThreadAllocationFailure {
public:
    NamedThreadAllocationFailure(const char* threadName, uint64_t k = 1) noexcept;
    ~NamedThreadAllocationFailure();
    NamedThreadAllocationFailure(const NamedThreadAllocationFailure&) = delete;
    NamedThreadAllocationFailure& operator=(const NamedThreadAllocationFailure&) = delete;

    bool fired() const noexcept;
};

}  // namespace testsupport
