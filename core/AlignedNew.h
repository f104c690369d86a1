// SPDX-License-Identifier: GPL-3.0-or-later
// Base that gives the large signal-processing classes 64-byte aligned storage,
// so their vectors start on cache lines.
#pragma once

#include <cstddef>
#include <new>

// Classes that derive from this inherit its operators, so plain new and delete expressions on them
// reach the global aligned forms with at least 64. The operators share no state; new and delete
// must simply arrive at the same alignment. Being class members, they hide the global placement
// and nothrow forms, which then need ::new.
template <typename T>
struct AlignedNew {
    static constexpr std::align_val_t kAlignment{64};

    static void* operator new(std::size_t size) { return ::operator new(size, kAlignment); }
    static void* operator new[](std::size_t size) { return ::operator new[](size, kAlignment); }
    static void* operator new(std::size_t size, std::align_val_t alignment) {
        return ::operator new(size, alignment > kAlignment ? alignment : kAlignment);
    }
    static void* operator new[](std::size_t size, std::align_val_t alignment) {
        return ::operator new[](size, alignment > kAlignment ? alignment : kAlignment);
    }
    static void operator delete(void* p) noexcept { ::operator delete(p, kAlignment); }
    static void operator delete[](void* p) noexcept { ::operator delete[](p, kAlignment); }
    static void operator delete(void* p, std::align_val_t alignment) noexcept {
        ::operator delete(p, alignment > kAlignment ? alignment : kAlignment);
    }
    // Repeats the maximum taken in the matching new: a request for 32 was raised to 64 and one for
    // 128 stayed 128, and the global delete must get that same value.
    static void operator delete[](void* p, std::align_val_t alignment) noexcept {
        ::operator delete[](p, alignment > kAlignment ? alignment : kAlignment);
    }
};
