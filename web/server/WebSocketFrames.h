// SPDX-License-Identifier: GPL-3.0-or-later
// WebSocket frames, read and written. The reader takes a client's frames as
// bytes arrive, in pieces of any size: it keeps where it stopped and says when
// one whole unit is there (a message, a control frame, or a frame that breaks
// the protocol). The listener runs it over every upgraded connection; a
// worker is handed the unit and takes it (takeFrameUnit). The writer frames a
// turn's reply: text gathered and written raw or as text frames, binary
// messages with their status word, compressed when the connection negotiated
// it, close frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/server/Reply.h"
#include "web/server/RequestIntake.h"
#include "core/Utf8Check.h"

namespace web {

class MessageDeflate;

// Reading.

class FrameReader {
public:
    enum class Event {
        None,     // more bytes are wanted
        Message,  // message() holds messageSize() bytes, unmasked, still compressed when compressed()
        Ping,     // control() holds the payload; replyTo() makes the pong
        Pong,
        Close,    // a close with a status we may echo, or none; replyTo() makes the echo
        Fail,     // the close status in status(): 1002 a broken frame or close status,
                  // 1007 a text or close reason that is not UTF-8, 1009 a message over its limit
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
    // A text message: its bytes were checked as UTF-8 as they came, unless compressed.
    bool text() const noexcept { return messageOpcode_ == 1; }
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
    void controlDone() noexcept;
    bool checksText() const noexcept { return !compressed_ && (opcode_ == 0 ? messageOpcode_ : opcode_) == 1; }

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
    utf8::Utf8Checker utf8_;  // over the text message being read
};

enum class FrameOutcome {
    Message,  // state.path holds the payload, NUL-terminated
    Nothing,  // a control frame was answered; read the next one
    End,      // the connection ends (its close reply was sent)
};

// What one whole unit of `reader` does: a message is put at `buffer`
// (kReceiveBufferSize bytes), inflated when compressed, and NUL-terminated; a
// ping is answered, a close echoed, a broken frame closed with its status
// (compressed data that does not inflate, or a compressed text that inflates
// to bytes that are not UTF-8, with 1007; one that inflates past
// kMessageLimit with 1009). With no event pending the bare close frame is
// sent (the bytes stopped). Sets hasMessage and closing.
FrameOutcome takeFrameUnit(const FrameReader& reader, ByteSource& source, char* buffer, HttpRequestState& state,
                           MessageDeflate* deflate) noexcept;

// Writing.

// One worker's reply under construction. Text starts at kTextStart; the bytes
// in front of it take the frame header, written right before the text.
struct OutputBuffer {
    static constexpr std::size_t kSize = 0x80800;
    static constexpr int kTextStart = 18;
    // Pending text that would reach this goes out first as a fragment.
    static constexpr int kFragmentLimit = 0x80000;

    uint8_t bytes[kSize];
    int writePosition = kTextStart;
    bool continuation = false;  // a message has a fragment out and no final one yet
    bool sendFailed = false;    // a send of this connection failed: end it after the turn
    // Set for the turns of a connection that negotiated permessage-deflate:
    // messages of kCompressFrom bytes or more go out compressed with this window.
    MessageDeflate* deflate = nullptr;
    int windowBits = 0;

    void reset() noexcept {
        writePosition = kTextStart;
        continuation = false;
        sendFailed = false;
    }
};

// Shorter messages are not worth compressing and go out as they are.
constexpr std::size_t kCompressFrom = 64;

// The text gathers in the reply's output buffer; a reply that is framed (the
// 101 reply went out) gets it as WebSocket text frames, any other as it is.
// Text goes out unchanged; a fragment split may cut a UTF-8 sequence, which
// the protocol allows across fragments. A failed write is noted in the buffer.
void appendWebSocketText(Reply& reply, const char* text) noexcept;
void flushWebSocketFrame(Reply& reply, bool final) noexcept;
// `payload` has at least 12 writable bytes in front of it.
int sendBinaryFrame(Reply& reply, uint8_t* payload, std::size_t size, bool final, uint16_t status) noexcept;

// A close frame with its status code.
constexpr uint16_t kClosePolicyViolation = 1008;
void sendCloseFrame(Reply& reply, uint16_t status) noexcept;

}  // namespace web
