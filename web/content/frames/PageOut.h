// SPDX-License-Identifier: GPL-3.0-or-later
// The output of one frames page: pieces gathered and handed to the socket in
// blocks of 16 KiB and at the end, so a page of hundreds of fragments costs a
// few system calls and the bytes stay the same.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace web::frames {

class PageOut {
public:
    static constexpr std::size_t kBlock = 16384;
    // Receives each block; its result is not examined (a gone client only loses the page).
    using Sink = std::function<void(const char* data, std::size_t size)>;

    explicit PageOut(Sink sink) : sink_(std::move(sink)) {}
    ~PageOut() { flush(); }
    PageOut(const PageOut&) = delete;
    PageOut& operator=(const PageOut&) = delete;

    void put(std::string_view text) {
        while (!text.empty()) {
            const std::size_t room = kBlock - used_;
            const std::size_t take = text.size() < room ? text.size() : room;
            for (std::size_t i = 0; i < take; ++i) block_[used_ + i] = text[i];
            used_ += take;
            text.remove_prefix(take);
            if (used_ == kBlock) flush();
        }
    }
    // printf into a bounded text, then out; the text is cut at 1023 characters.
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void flush() {
        if (used_ != 0 && sink_) sink_(block_, used_);
        used_ = 0;
    }

private:
    Sink sink_;
    char block_[kBlock];
    std::size_t used_ = 0;
};

}  // namespace web::frames
