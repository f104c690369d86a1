// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a client's WebSocket frames as bytes arrive, in pieces of any size:
// the reader keeps where it stopped and says when one whole unit is there (a
// message, a control frame, or a frame that breaks the protocol). The listener
// runs it over every upgraded connection; a worker is handed the unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace web {

class FrameReader {
public:
    enum class Event {
        None,     // more bytes are wanted
        Message,  // message() holds messageSize() bytes, unmasked, still compressed when compressed()
        Ping,     // control() holds the payload; replyTo() makes the pong
        Pong,
        Close,    // replyTo() makes the echoed close frame
        Fail,     // the close status in status(): 1002 a broken frame, 1009 a message over its limit
    };

    // Starts over between messages. `plain` takes an uncompressed message
    // (plainLimit bytes at most), `compressed` a compressed one (compressedLimit
    // at most, null when compression was not negotiated). In test mode every
    // message is 14 bytes with an 8-byte text at offset 6.
    void begin(uint8_t* plain, std::size_t plainLimit, uint8_t* compressed, std::size_t compressedLimit,
               bool testMode) noexcept;

    // Takes bytes up to the next event and says how many it took; takes none
    // while an event is pending.
    std::size_t feed(const uint8_t* data, std::size_t size) noexcept;

    // After an event was dealt with: reading goes on (within the message, when
    // a control frame came among its fragments).
    void next() noexcept;

    // Bytes wanted before anything more can be decided (at least 1 while no event is pending).
    std::size_t wanted() const noexcept { return need_ - have_; }
    Event event() const noexcept { return event_; }
    // Some bytes of a message or frame are in and its end is not.
    bool midUnit() const noexcept {
        return event_ == Event::None &&
               (have_ > 0 || (step_ != Step::Head && step_ != Step::TestMessage) || messageOpcode_ != 0);
    }
    // Within a fragmented message (a control frame came among its frames).
    bool inMessage() const noexcept { return messageOpcode_ != 0 && event_ != Event::Message; }

    uint16_t status() const noexcept { return status_; }
    const uint8_t* message() const noexcept { return gathered_; }
    std::size_t messageSize() const noexcept { return held_; }
    bool compressed() const noexcept { return compressed_; }
    const uint8_t* control() const noexcept { return control_; }
    std::size_t controlSize() const noexcept { return static_cast<std::size_t>(length_); }
    // The reply to a ping or close frame, into 127 bytes; its size.
    std::size_t replyTo(uint8_t* out) const noexcept;

private:
    enum class Step { Head, HeadRest, Payload, ControlPayload, TestMessage };

    void advance() noexcept;
    void headDone() noexcept;
    void frameDone() noexcept;
    void fail(uint16_t status) noexcept;
    void expect(Step step, std::size_t need) noexcept;

    uint8_t* plain_ = nullptr;
    std::size_t plainLimit_ = 0;
    uint8_t* compressedStore_ = nullptr;
    std::size_t compressedLimit_ = 0;
    bool testMode_ = false;

    Step step_ = Step::Head;
    Event event_ = Event::None;
    std::size_t need_ = 2;
    std::size_t have_ = 0;
    uint8_t head_[14] = {};
    uint8_t control_[125] = {};
    uint64_t length_ = 0;
    int opcode_ = 0;
    bool final_ = false;
    int messageOpcode_ = 0;  // 0 until a data frame began a message
    bool compressed_ = false;
    uint8_t* gathered_ = nullptr;
    std::size_t limit_ = 0;
    std::size_t held_ = 0;
    uint16_t status_ = 0;
};

}  // namespace web
