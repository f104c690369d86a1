// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/AllocationCounter.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Replaces the global operator new and delete so that tests can count, log and fail allocations.
// Plain requests go through allocate and aligned ones through allocateAligned; both raise the
// calling thread's count and check for an injected failure before taking memory from the C heap.
// Log and failure scopes hook in through the thread-local pointers below, so they affect just the
// thread that built them. The named-thread failure reaches other threads instead, through
// process-wide atomics.
thread_local uint64_t allocations = 0;
thread_local testsupport::AlignedAllocationLog* alignedLog = nullptr;
thread_local testsupport::AllocationFailure* injectedFailure = nullptr;

using Kind = testsupport::AllocationFailure::Kind;

bool shouldFail(Kind kind) noexcept {
    return injectedFailure && injectedFailure->failNow(kind);
}

// The armed named-thread failure: its name (nullptr while none is armed) and
// how many of that thread's allocations are still to pass, the last one failing.
std::atomic<const char*> failingThreadName{nullptr};
std::atomic<int64_t> failingThreadRemaining{0};
std::atomic<bool> failingThreadFired{false};

// Seeing the name through the acquire load guarantees seeing the countdown stored before it.
// fetch_sub returns the old value: with k = 2 the first matching allocation gets 2 and passes, the
// second gets 1 and fails, and later ones get 0 or less and pass.
bool namedThreadShouldFail() noexcept {
    const char* name = failingThreadName.load(std::memory_order_acquire);
    if (!name) return false;
    char self[16] = {};
    prctl(PR_GET_NAME, self, 0, 0, 0);
    if (std::strcmp(self, name) != 0) return false;
    if (failingThreadRemaining.fetch_sub(1) != 1) return false;
    failingThreadFired.store(true);
    return true;
}

void* allocate(std::size_t size) {
    ++allocations;
    if (shouldFail(Kind::Plain) || namedThreadShouldFail()) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
    // one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    if (shouldFail(Kind::Aligned)) throw std::bad_alloc();
    const std::size_t a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128, while the
    // log keeps the requested 100.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) {
        if (alignedLog) alignedLog->record({false, p, size, a});
        return p;
    }
    throw std::bad_alloc();
}

void releaseAligned(void* p, std::size_t size, std::align_val_t alignment) noexcept {
    // Logged before the free, so the observer runs while the memory is still allocated.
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
    // Scopes nest as a stack: the destructor puts the previous log back, so they must end in
    // reverse order on the same thread.
    alignedLog = this;
}

AlignedAllocationLog::~AlignedAllocationLog() {
    alignedLog = previous_;
}

void AlignedAllocationLog::record(const AlignedAllocationEvent& event) noexcept {
    // size_ counts on past the capacity, so after 70 events dropped() gives 6.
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
    // Zero means spent, so the failure fires at most once, and k = 0 never fires.
    if (kind != kind_ || remaining_ == 0) return false;
    if (--remaining_ != 0) return false;
    fired_ = true;
    return true;
}

NamedThreadAllocationFailure::NamedThreadAllocationFailure(const char* threadName, uint64_t k) noexcept {
    failingThreadFired.store(false);
    failingThreadRemaining.store(static_cast<int64_t>(k));
    // Stored last, because the name is what arms the countdown.
    failingThreadName.store(threadName, std::memory_order_release);
}

NamedThreadAllocationFailure::~NamedThreadAllocationFailure() {
    failingThreadName.store(nullptr, std::memory_order_release);
}

bool NamedThreadAllocationFailure::fired() const noexcept {
    return failingThreadFired.load();
}
}  // namespace testsupport

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An injected failure reaches nothrow callers as null.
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
