// SPDX-License-Identifier: GPL-3.0-or-later
// Counts heap allocations made by the current thread, for tests of code that
// must not allocate (real-time paths). The test programs replace the global
// operator new with a counting one; include this header and use the counter.
#pragma once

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

}  // namespace testsupport
