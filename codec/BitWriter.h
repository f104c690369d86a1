// SPDX-License-Identifier: GPL-3.0-or-later
// The bit writer of the entropy coders and of the packet headers. A coded
// stream starts on a byte boundary and is written most significant bit first,
// fields running on across bytes: the first bit of a byte is 0x80. The last byte is padded with zero bits and the stream has
// no length field; a receiver finds its end by decoding its symbols.
#pragma once

#include <cstdint>

class BitWriter {
public:
    static constexpr uint32_t kMaxWriteBits = 64;

    // Starts a stream at out, which may hold capacity bytes.
    void reset(uint8_t* out, uint32_t capacity) noexcept {
        out_ = out;
        capacity_ = capacity;
        bytePosition = 0;
        bitPosition = 0;
        if (capacity_ > 0) out_[0] = 0;
    }

    // A write of `bits` more bits is refused once floor((8 x bytePosition +
    // bitPosition + bits) / 8) reaches the capacity. That keeps every stream
    // within its capacity, and it is the rule a receiver's buffer is sized by.
    bool fits(uint64_t bits) const noexcept {
        const uint64_t end = uint64_t{8} * bytePosition + bitPosition + bits;
        return end / 8 < capacity_;
    }

    // Writes the low `bits` (at most 64) bits of value, most significant
    // first; refuses, writing nothing, when they do not fit.
    bool write(uint64_t value, uint32_t bits) noexcept {
        if (bits > kMaxWriteBits || !fits(bits)) return false;
        while (bits > 0) {
            // A full byte is left only when its successor gets a bit.
            if (bitPosition == 8) {
                ++bytePosition;
                bitPosition = 0;
            }
            if (bitPosition == 0) out_[bytePosition] = 0;
            const uint32_t room = 8 - bitPosition;
            const uint32_t take = bits < room ? bits : room;
            const uint32_t chunk = static_cast<uint32_t>(value >> (bits - take)) & ((1u << take) - 1u);
            out_[bytePosition] = static_cast<uint8_t>(out_[bytePosition] | (chunk << (room - take)));
            bitPosition += take;
            bits -= take;
        }
        return true;
    }

    bool writeFlag(bool flag) noexcept { return write(flag ? 1u : 0u, 1); }

    // Bytes of the stream so far, the partly filled last byte included.
    uint32_t length() const noexcept { return bytePosition + (bitPosition > 0 ? 1u : 0u); }

    uint32_t bytePosition = 0;  // the byte being filled
    uint32_t bitPosition = 0;   // bits used in it, 0..8

private:
    uint8_t* out_ = nullptr;
    uint32_t capacity_ = 0;
};
