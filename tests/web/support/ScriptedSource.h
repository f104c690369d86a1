// SPDX-License-Identifier: GPL-3.0-or-later
// An in-memory byte source for the request intake and the frame reader: hands
// out its bytes in the chunks it was given (one receive each) and keeps what
// the reader sends back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "web/server/RequestIntake.h"

namespace webtest {

class ScriptedSource final : public web::ByteSource {
public:
    ScriptedSource() = default;
    explicit ScriptedSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}

    void add(std::string chunk) { chunks_.push_back(std::move(chunk)); }
    void addBytes(const std::vector<uint8_t>& bytes) { chunks_.emplace_back(bytes.begin(), bytes.end()); }

    long receive(uint8_t* into, std::size_t size) noexcept override {
        ++receives;
        if (next_ >= chunks_.size()) return 0;
        std::string& chunk = chunks_[next_];
        const std::size_t n = std::min(size, chunk.size() - offset_);
        std::memcpy(into, chunk.data() + offset_, n);
        offset_ += n;
        if (offset_ == chunk.size()) {
            ++next_;
            offset_ = 0;
        }
        return static_cast<long>(n);
    }
    void send(const uint8_t* data, std::size_t size) noexcept override { sent.insert(sent.end(), data, data + size); }

    // Bytes not yet handed out.
    std::size_t left() const {
        std::size_t n = 0;
        for (std::size_t i = next_; i < chunks_.size(); ++i) n += chunks_[i].size();
        return n - offset_;
    }

    std::vector<uint8_t> sent;
    int receives = 0;

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
};

// A client frame with the first byte as given (FIN, RSV bits, opcode), the
// mask bit and key, the length in the form asked for (0 = shortest).
inline std::string clientFrameWith(uint8_t first, const std::string& payload, bool masked = true,
                                   int lengthForm = 0, uint64_t announced = UINT64_MAX) {
    const uint64_t length = announced == UINT64_MAX ? payload.size() : announced;
    std::string frame;
    frame += static_cast<char>(first);
    const char mask = masked ? static_cast<char>(0x80) : 0;
    if (lengthForm == 0) lengthForm = length <= 125 ? 7 : length <= 0xFFFF ? 16 : 64;
    if (lengthForm == 7) {
        frame += static_cast<char>(mask | length);
    } else if (lengthForm == 16) {
        frame += static_cast<char>(mask | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length);
    } else {
        frame += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>(length >> (8 * i));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    }
    return frame;
}

// A final frame of the opcode.
inline std::string clientFrame(int opcode, const std::string& payload, bool masked = true, int lengthForm = 0,
                               uint64_t announced = UINT64_MAX) {
    return clientFrameWith(static_cast<uint8_t>(0x80 | opcode), payload, masked, lengthForm, announced);
}

}  // namespace webtest
