// SPDX-License-Identifier: GPL-3.0-or-later
// A byte source over a fuzzer's input: the bytes are handed out in chunks
// whose sizes the input itself chooses, so split heads and frames are tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "web/server/RequestIntake.h"

namespace fuzz {

class ChunkedSource final : public web::ByteSource {
public:
    // `sizes` picks the chunk sizes in turn; `data` is what the peer sends.
    ChunkedSource(const uint8_t* sizes, std::size_t sizeCount, const uint8_t* data, std::size_t size) noexcept
        : sizes_(sizes), sizeCount_(sizeCount), data_(data), size_(size) {}

    long receive(uint8_t* into, std::size_t size) noexcept override {
        if (offset_ == size_ || size == 0) return 0;
        std::size_t chunk = sizeCount_ ? 1 + sizes_[turn_++ % sizeCount_] * 37u : size;
        if (chunk > size) chunk = size;
        if (chunk > size_ - offset_) chunk = size_ - offset_;
        std::memcpy(into, data_ + offset_, chunk);
        offset_ += chunk;
        return static_cast<long>(chunk);
    }
    void send(const uint8_t* data, std::size_t size) noexcept override {
        // Touch every byte so that a reply read from outside the buffer is reported.
        for (std::size_t i = 0; i < size; ++i) checksum_ += data[i];
    }

private:
    const uint8_t* sizes_;
    std::size_t sizeCount_;
    const uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    std::size_t turn_ = 0;
    unsigned checksum_ = 0;
};

}  // namespace fuzz
