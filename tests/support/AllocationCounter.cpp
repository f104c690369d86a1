// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t allocations = 0;
thread_local testsupport::AlignedAllocationLog* alignedLog = nullptr;
thread_local testsupport::AllocationFailure* injectedFailure = nullptr;

using Kind = testsupport::AllocationFailure::Kind;

bool shouldFail(Kind kind) noexcept {
    return injectedFailure && injectedFailure->failNow(kind);
}

void* allocate(std::size_t size) {
    ++allocations;
    if (shouldFail(Kind::Plain)) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    if (shouldFail(Kind::Aligned)) throw std::bad_alloc();
    const std::size_t a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) {
        if (alignedLog) alignedLog->record({false, p, size, a});
        return p;
    }
    throw std::bad_alloc();
}

void releaseAligned(void* p, std::size_t size, std::align_val_t alignment) noexcept {
    if (alignedLog && p) alignedLog->record({true, p, size, static_cast<std::size_t>(alignment)});
    std::free(p);
}
}  // namespace

namespace testsupport {
uint64_t threadAllocationCount() noexcept {
    return allocations;
}

AlignedAllocationLog::AlignedAllocationLog(Observer observer) noexcept
    : events_{}, observer_(observer), previous_(alignedLog) {
    alignedLog = this;
}

AlignedAllocationLog::~AlignedAllocationLog() {
    alignedLog = previous_;
}

void AlignedAllocationLog::record(const AlignedAllocationEvent& event) noexcept {
    if (size_ < kCapacity) events_[size_] = event;
    ++size_;
    if (observer_) observer_(event);
}

AllocationFailure::AllocationFailure(Kind kind, uint64_t k) noexcept
    : kind_(kind), remaining_(k), previous_(injectedFailure) {
    injectedFailure = this;
}

AllocationFailure::~AllocationFailure() {
    injectedFailure = previous_;
}

bool AllocationFailure::failNow(Kind kind) noexcept {
    if (kind != kind_ || remaining_ == 0) return false;
    if (--remaining_ != 0) return false;
    fired_ = true;
    return true;
}
}  // namespace testsupport

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t a) noexcept { releaseAligned(p, 0, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { releaseAligned(p, 0, a); }
void operator delete(void* p, std::size_t size, std::align_val_t a) noexcept { releaseAligned(p, size, a); }
void operator delete[](void* p, std::size_t size, std::align_val_t a) noexcept { releaseAligned(p, size, a); }
