// SPDX-License-Identifier: GPL-3.0-or-later
// Writes header fields most significant bit first, running on across byte
// boundaries, into a buffer whose header bytes were zeroed beforehand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TRP {

class BitWriter {
public:
    explicit BitWriter(uint8_t* buffer) noexcept : buffer_(buffer) {}

    // The low `bits` bits of value (bits at most 32).
    void write(uint32_t value, int bits) noexcept {
        for (int bit = bits - 1; bit >= 0; --bit) {
            if ((value >> bit) & 1u) buffer_[position_ >> 3] |= uint8_t(0x80u >> (position_ & 7));
            ++position_;
        }
    }
    void writeFlag(bool flag) noexcept { write(flag ? 1u : 0u, 1); }

    // Bytes touched so far: the rest of the last byte stays zero.
    size_t bytes() const noexcept { return (position_ + 7) >> 3; }
    size_t bits() const noexcept { return position_; }

private:
    uint8_t* buffer_;
    size_t position_ = 0;
};

}  // namespace TRP
