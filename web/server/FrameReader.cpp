// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace web {

namespace {

constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kTooBig = 1009;
constexpr std::size_t kTestMessageSize = 14;
constexpr std::size_t kTestTextAt = 6;
constexpr std::size_t kTestTextSize = 8;

}  // namespace

void FrameReader::begin(uint8_t* plain, std::size_t plainLimit, uint8_t* compressed, std::size_t compressedLimit,
                        bool testMode) noexcept {
    plain_ = plain;
    plainLimit_ = plainLimit;
    compressedStore_ = compressed;
    compressedLimit_ = compressedLimit;
    testMode_ = testMode;
    event_ = Event::None;
    next();
}

void FrameReader::next() noexcept {
    const bool control = event_ == Event::Ping || event_ == Event::Pong || event_ == Event::Close;
    event_ = Event::None;
    if (control && messageOpcode_ != 0) return expect(Step::Head, 2);
    messageOpcode_ = 0;
    compressed_ = false;
    gathered_ = plain_;
    limit_ = plainLimit_;
    held_ = 0;
    if (testMode_) return expect(Step::TestMessage, kTestMessageSize);
    expect(Step::Head, 2);
}

void FrameReader::expect(Step step, std::size_t need) noexcept {
    step_ = step;
    need_ = need;
    have_ = step == Step::HeadRest ? 2 : 0;  // the rest of a head follows its first two bytes
}

void FrameReader::fail(uint16_t status) noexcept {
    status_ = status;
    event_ = Event::Fail;
}

std::size_t FrameReader::feed(const uint8_t* data, std::size_t size) noexcept {
    std::size_t used = 0;
    while (event_ == Event::None) {
        if (have_ == need_) {
            advance();
            continue;
        }
        if (used == size) break;
        const std::size_t take = std::min(need_ - have_, size - used);
        uint8_t* into = step_ == Step::Payload          ? gathered_ + held_
                        : step_ == Step::ControlPayload ? control_
                                                        : head_;
        std::memcpy(into + have_, data + used, take);
        if (step_ == Step::Payload || step_ == Step::ControlPayload) {
            const std::size_t headSize = (head_[1] & 0x7F) == 126 ? 8 : (head_[1] & 0x7F) == 127 ? 14 : 6;
            const uint8_t* key = head_ + headSize - 4;
            for (std::size_t i = have_; i < have_ + take; ++i) into[i] ^= key[i & 3];
        }
        have_ += take;
        used += take;
    }
    return used;
}

void FrameReader::advance() noexcept {
    switch (step_) {
        case Step::TestMessage: {
            uint8_t* text = head_ + kTestTextAt;
            if ((head_[1] & 0x80) != 0) {
                for (std::size_t i = 0; i < kTestTextSize; ++i) text[i] ^= head_[2 + (i & 3)];
            }
            std::memcpy(plain_, text, kTestTextSize);
            gathered_ = plain_;
            held_ = kTestTextSize;
            event_ = Event::Message;
            return;
        }
        case Step::Head: return headDone();
        case Step::HeadRest: {
            const int lengthCode = head_[1] & 0x7F;
            length_ = static_cast<uint64_t>(lengthCode);
            if (lengthCode == 126) {
                length_ = static_cast<uint64_t>(head_[2]) << 8 | head_[3];
            } else if (lengthCode == 127) {
                length_ = 0;
                for (int i = 2; i < 10; ++i) length_ = length_ << 8 | head_[i];
            }
            if (opcode_ >= 8) return expect(Step::ControlPayload, static_cast<std::size_t>(length_));
            // Compared before any payload is taken, which a refused frame leaves unread.
            if (length_ > limit_ - held_) return fail(kTooBig);
            return expect(Step::Payload, static_cast<std::size_t>(length_));
        }
        case Step::ControlPayload:
            event_ = opcode_ == 8 ? Event::Close : opcode_ == 9 ? Event::Ping : Event::Pong;
            return;
        case Step::Payload: return frameDone();
    }
}

void FrameReader::headDone() noexcept {
    final_ = (head_[0] & 0x80) != 0;
    const int reserved = head_[0] & 0x70;
    opcode_ = head_[0] & 0x0F;
    const int lengthCode = head_[1] & 0x7F;
    if ((head_[1] & 0x80) == 0) return fail(kProtocolError);
    if (opcode_ >= 8) {
        if (opcode_ > 10 || !final_ || reserved != 0 || lengthCode > 125) return fail(kProtocolError);
    } else if (opcode_ > 2 || (opcode_ == 0) != (messageOpcode_ != 0)) {
        return fail(kProtocolError);
    } else if (reserved != 0) {
        // RSV1 marks a compressed message, on its first frame only.
        if (reserved != 0x40 || opcode_ == 0 || !compressedStore_) return fail(kProtocolError);
        compressed_ = true;
        gathered_ = compressedStore_;
        limit_ = compressedLimit_;
    }
    expect(Step::HeadRest, lengthCode == 126 ? 8 : lengthCode == 127 ? 14 : 6);
}

void FrameReader::frameDone() noexcept {
    held_ += static_cast<std::size_t>(length_);
    if (messageOpcode_ == 0) messageOpcode_ = opcode_;
    if (final_) {
        event_ = Event::Message;
        return;
    }
    expect(Step::Head, 2);
}

std::size_t FrameReader::replyTo(uint8_t* out) const noexcept {
    out[0] = opcode_ == 8 ? 0x88 : 0x8A;  // FIN always set
    out[1] = static_cast<uint8_t>(length_);
    std::memcpy(out + 2, control_, static_cast<std::size_t>(length_));
    return static_cast<std::size_t>(length_) + 2;
}

}  // namespace web
