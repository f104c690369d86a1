// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a span of a history ring in order, as at most two straight copies.
#pragma once

#include <algorithm>

// out[0..count) = ring[(start + j) mod length], j = 0..count-1, for
// 0 <= start < length and count <= length.
template <typename T>
void copyFromRing(const T* ring, int length, int start, int count, T* out) noexcept {
    const int first = std::min(count, length - start);
    std::copy(ring + start, ring + start + first, out);
    std::copy(ring, ring + (count - first), out + first);
}
