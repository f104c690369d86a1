// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WebSocketFrames.h"

#include <algorithm>
#include <cstring>

#include "web/server/MessageDeflate.h"

namespace web {

// Reading.

namespace {

// Reads client frames with a byte-driven state machine and frames the replies. feed() fills the
// head, control or message buffer until the current step has its bytes, then advance() enters
// another step or sets an event; feed() takes nothing more until next() clears that event.
// takeFrameUnit() turns the event into an answer, a close or a terminated message for the worker.
// For replies, headers are written backwards into the bytes in front of the payload, and the
// output buffer's continuation flag decides whether a frame opens a message or continues one.
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidData = 1007;
constexpr uint16_t kTooBig = 1009;
// Two head bytes, four key bytes and the 8-byte text: 6 + 8 = 14, exactly the size of head_.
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
    // Cleared before next(), which would otherwise take a control event left pending as a reason
    // to resume an old fragmented message.
    event_ = Event::None;
    next();
}

void FrameReader::next() noexcept {
    // Read before the event is cleared: it decides between resuming and starting over.
    const bool control = event_ == Event::Ping || event_ == Event::Pong || event_ == Event::Close;
    event_ = Event::None;
    // Between fragments the opcode, gathered bytes and UTF-8 state stay, so the next fragment is
    // appended to what is held.
    if (control && messageOpcode_ != 0) return expect(Step::Head, 2);
    messageOpcode_ = 0;
    compressed_ = false;
    utf8_.reset();
    gathered_ = plain_;
    limit_ = plainLimit_;
    held_ = 0;
    if (testMode_) return expect(Step::TestMessage, kTestMessageSize);
    expect(Step::Head, 2);
}

void FrameReader::expect(Step step, std::size_t need) noexcept {
    step_ = step;
    // Counted from the start of the step's buffer; for HeadRest that is the whole head, so 6, 8 or
    // 14 include the two bytes already read.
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
        // Tested before the input runs out, so a step that needs nothing finishes at once: an
        // empty payload ends its frame without waiting for another byte.
        if (have_ == need_) {
            advance();
            continue;
        }
        if (used == size) break;
        const std::size_t take = std::min(need_ - have_, size - used);
        // Payload goes behind the fragments already held; head bytes and whole test messages go to
        // head_.
        uint8_t* into = step_ == Step::Payload          ? gathered_ + held_
                        : step_ == Step::ControlPayload ? control_
                                                        : head_;
        std::memcpy(into + have_, data + used, take);
        if (step_ == Step::Payload || step_ == Step::ControlPayload) {
            // Two bytes, an extended length of 0, 2 or 8, and the four-byte key, which ends the
            // head.
            const std::size_t headSize = (head_[1] & 0x7F) == 126 ? 8 : (head_[1] & 0x7F) == 127 ? 14 : 6;
            const uint8_t* key = head_ + headSize - 4;
            // The index counts from the frame's payload start, not from this piece, so the key
            // stays in step over split input: after 5 bytes the next one uses key[1].
            for (std::size_t i = have_; i < have_ + take; ++i) into[i] ^= key[i & 3];
        }
        // Text fails at its first bad byte, not at the end of its message.
        const bool badText = step_ == Step::Payload && checksText() && !utf8_.feed(into + have_, take);
        have_ += take;
        used += take;
        // Set after the counts move, so the bad bytes count as taken; the pending event also keeps
        // a completed payload from becoming a message.
        if (badText) fail(kInvalidData);
    }
    return used;
}

// Runs when the step's bytes are all in. Each branch must set an event or enter another step, or
// feed() would loop on the same one.
void FrameReader::advance() noexcept {
    switch (step_) {
        case Step::TestMessage: {
            uint8_t* text = head_ + kTestTextAt;
            // Test text is unmasked only when the mask bit is set; the key is in bytes 2 to 5.
            if ((head_[1] & 0x80) != 0) {
                for (std::size_t i = 0; i < kTestTextSize; ++i) text[i] ^= head_[2 + (i & 3)];
            }
            // plain_ must have room for these eight bytes. messageOpcode_ stays 0, so text() is
            // false for a test message.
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
                // Network byte order: 01 2C gives 300.
                length_ = static_cast<uint64_t>(head_[2]) << 8 | head_[3];
            } else if (lengthCode == 127) {
                length_ = 0;
                for (int i = 2; i < 10; ++i) length_ = length_ << 8 | head_[i];
            }
            // headDone() let at most 125 through, so the payload fits control_.
            if (opcode_ >= 8) return expect(Step::ControlPayload, static_cast<std::size_t>(length_));
            // Compared before any payload is taken, which a refused frame leaves unread.
            if (length_ > limit_ - held_) return fail(kTooBig);
            // From here held_ plus length_ fits limit_, so the subtraction in the check above
            // cannot wrap on a later fragment. The limit covers the whole message, not one frame.
            return expect(Step::Payload, static_cast<std::size_t>(length_));
        }
        case Step::ControlPayload: return controlDone();
        case Step::Payload: return frameDone();
    }
}

void FrameReader::headDone() noexcept {
    final_ = (head_[0] & 0x80) != 0;
    const int reserved = head_[0] & 0x70;
    opcode_ = head_[0] & 0x0F;
    const int lengthCode = head_[1] & 0x7F;
    // A client must mask its frames; without the mask bit there is no key to read.
    if ((head_[1] & 0x80) == 0) return fail(kProtocolError);
    if (opcode_ >= 8) {
        // Control frames are close, ping and pong only, unfragmented, with no reserved bit and no
        // extended length.
        if (opcode_ > 10 || !final_ || reserved != 0 || lengthCode > 125) return fail(kProtocolError);
    } else if (opcode_ > 2 || (opcode_ == 0) != (messageOpcode_ != 0)) {
        // Opcodes 3 to 7, a continuation with no message open, or a new data opcode while one is
        // open.
        return fail(kProtocolError);
    } else if (reserved != 0) {
        // RSV1 marks a compressed message, on its first frame only.
        if (reserved != 0x40 || opcode_ == 0 || !compressedStore_) return fail(kProtocolError);
        // held_ is still 0 on a first frame, so the buffer can be switched here; later fragments
        // follow into the same one.
        compressed_ = true;
        gathered_ = compressedStore_;
        limit_ = compressedLimit_;
    }
    expect(Step::HeadRest, lengthCode == 126 ? 8 : lengthCode == 127 ? 14 : 6);
}

void FrameReader::frameDone() noexcept {
    held_ += static_cast<std::size_t>(length_);
    // Only the first frame sets the type; continuations carry opcode 0.
    if (messageOpcode_ == 0) messageOpcode_ = opcode_;
    if (final_) {
        // A sequence left open at the message's end.
        if (checksText() && !utf8_.complete()) return fail(kInvalidData);
        event_ = Event::Message;
        return;
    }
    expect(Step::Head, 2);
}

void FrameReader::controlDone() noexcept {
    if (opcode_ != 8) {
        event_ = opcode_ == 9 ? Event::Ping : Event::Pong;
        return;
    }
    // A close is echoed only with a status a peer may send: 1005 and 1006 never
    // go on the wire, 1004 and 1015 are reserved, 1016-2999 unassigned.
    if (length_ == 0) {
        event_ = Event::Close;
        return;
    }
    // One byte cannot hold the two-byte status.
    if (length_ == 1) return fail(kProtocolError);
    // High byte first: 03 E8 gives 1000.
    const int status = control_[0] << 8 | control_[1];
    const bool sendable = (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
                          (status >= 3000 && status <= 4999);
    if (!sendable) return fail(kProtocolError);
    if (!utf8::isUtf8(control_ + 2, static_cast<std::size_t>(length_) - 2)) return fail(kInvalidData);
    event_ = Event::Close;
}

std::size_t FrameReader::replyTo(uint8_t* out) const noexcept {
    out[0] = opcode_ == 8 ? 0x88 : 0x8A;  // FIN always set
    // At most 125, so it fits the short form, and the mask bit stays clear as a server's frames
    // require.
    out[1] = static_cast<uint8_t>(length_);
    std::memcpy(out + 2, control_, static_cast<std::size_t>(length_));
    return static_cast<std::size_t>(length_) + 2;
}

namespace {

// Sends the bare close frame (a receive failed), or one with `status`.
FrameOutcome closeConnection(ByteSource& source, HttpRequestState& state, uint16_t status = 0) noexcept {
    // Status 1002 gives 88 02 03 EA; with status 0 only 88 00 is sent.
    const uint8_t frame[4] = {0x88, static_cast<uint8_t>(status == 0 ? 0 : 2), static_cast<uint8_t>(status >> 8),
                              static_cast<uint8_t>(status)};
    source.send(frame, status == 0 ? 2 : 4);
    state.hasMessage = false;
    state.closing = true;
    return FrameOutcome::End;
}

}  // namespace

FrameOutcome takeFrameUnit(const FrameReader& reader, ByteSource& source, char* buffer, HttpRequestState& state,
                           MessageDeflate* deflate) noexcept {
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    // Cleared first, so only a message that passes every check below sets it again.
    state.hasMessage = false;
    switch (reader.event()) {
        case FrameReader::Event::None: return closeConnection(source, state);
        case FrameReader::Event::Fail: return closeConnection(source, state, reader.status());
        case FrameReader::Event::Pong: return FrameOutcome::Nothing;
        case FrameReader::Event::Ping:
        case FrameReader::Event::Close: {
            uint8_t reply[2 + 125];
            source.send(reply, reader.replyTo(reply));
            if (reader.event() == FrameReader::Event::Ping) return FrameOutcome::Nothing;
            state.closing = true;
            return FrameOutcome::End;
        }
        case FrameReader::Event::Message: break;
    }
    std::size_t held = reader.messageSize();
    if (reader.compressed()) {
        // deflate must not be null for a compressed message. held goes in as the compressed size
        // and is used afterwards as the inflated one.
        switch (deflate->inflateMessage(reader.message(), held, bytes, kMessageLimit, held)) {
            case MessageDeflate::Inflated::Ok:
                // The reader skips its UTF-8 check on compressed bytes, so the text is checked
                // here.
                if (reader.text() && !utf8::isUtf8(bytes, held)) return closeConnection(source, state, kInvalidData);
                break;
            case MessageDeflate::Inflated::TooLarge: return closeConnection(source, state, kTooBig);
            case MessageDeflate::Inflated::Malformed: return closeConnection(source, state, kInvalidData);
        }
    } else if (reader.message() != bytes) {
        // A message read straight into the buffer needs no copy.
        std::memcpy(bytes, reader.message(), held);
    }
    // The buffer needs one byte beyond the message; path then points into it and lives no longer
    // than its contents.
    bytes[held] = '\0';
    state.path = buffer;
    state.hasMessage = true;
    return FrameOutcome::Message;
}

// Writing.

namespace {

void noteSend(OutputBuffer& out, int result) noexcept {
    // Only ever set here, so a later successful write does not hide an earlier failure.
    if (result < 0) out.sendFailed = true;
}

// Writes the frame header so that it ends right before `payloadStart`; returns where it begins.
uint8_t* writeFrameHeader(uint8_t* payloadStart, uint64_t length, uint8_t opcodeByte) noexcept {
    // Needs up to 10 free bytes in front of the payload. A final text frame of 300 bytes gets 81
    // 7E 01 2C.
    uint8_t* p = payloadStart;
    if (length <= 125) {
        *--p = static_cast<uint8_t>(length);
    } else if (length <= 0xFFFF) {
        *--p = static_cast<uint8_t>(length);
        *--p = static_cast<uint8_t>(length >> 8);
        *--p = 126;
    } else {
        // Lowest byte first while moving backwards, which leaves the length in network order.
        for (int i = 0; i < 8; ++i) *--p = static_cast<uint8_t>(length >> (8 * i));
        *--p = 127;
    }
    *--p = opcodeByte;
    return p;
}

uint8_t opcodeByte(OutputBuffer& out, uint8_t firstOpcode, bool final) noexcept {
    // A text in two fragments gets 01 and then 80: only the first frame names the type, only the
    // last has FIN.
    const uint8_t byte = static_cast<uint8_t>((out.continuation ? 0 : firstOpcode) | (final ? 0x80 : 0));
    out.continuation = !final;
    return byte;
}

struct CompressedSend {
    Reply& reply;
    uint8_t opcode;
};

void sendCompressedPiece(void* context, uint8_t* bytes, std::size_t size, bool first, bool last) {
    auto& c = *static_cast<CompressedSend*>(context);
    // RSV1 on the first frame marks the message compressed.
    const uint8_t byte = static_cast<uint8_t>((first ? c.opcode | 0x40 : 0) | (last ? 0x80 : 0));
    // The header overwrites the bytes in front of the piece, so whoever calls this must leave room
    // there.
    uint8_t* head = writeFrameHeader(bytes, size, byte);
    noteSend(c.reply.out(), c.reply.write(head, static_cast<std::size_t>(bytes - head) + size));
}

// One part of a message, its header written in front of `payload`; compressed
// when the connection negotiated it and the message is not a short single frame.
int sendMessagePart(Reply& reply, uint8_t opcode, uint8_t* payload, std::size_t length, bool final) noexcept {
    OutputBuffer& out = reply.out();
    // Both the opening and the following parts of a fragmented message pass this test whatever
    // their size, so a message is not compressed in one part and plain in another.
    if (out.deflate && (out.continuation || !final || length >= kCompressFrom)) {
        CompressedSend c{reply, opcode};
        const bool start = !out.continuation;
        out.continuation = !final;
        if (!out.deflate->deflatePart(payload, length, start, final, out.windowBits, sendCompressedPiece, &c)) {
            // The message cannot be finished: nothing more goes out on this connection.
            reply.cut();
            out.sendFailed = true;
        }
        // Success reports the uncompressed length, not the bytes written.
        return out.sendFailed ? -1 : static_cast<int>(length);
    }
    uint8_t* head = writeFrameHeader(payload, length, opcodeByte(out, opcode, final));
    const int result = reply.write(head, static_cast<std::size_t>(payload - head) + length);
    noteSend(out, result);
    return result;
}

}  // namespace

void flushWebSocketFrame(Reply& reply, bool final) noexcept {
    OutputBuffer& out = reply.out();
    uint8_t* text = out.bytes + OutputBuffer::kTextStart;
    const std::size_t length = static_cast<std::size_t>(out.writePosition - OutputBuffer::kTextStart);
    if (reply.framed()) {
        // Sent even with no text pending, since an open message still needs its final frame.
        sendMessagePart(reply, 0x01, text, length, final);
    } else if (length > 0) {
        noteSend(out, reply.write(text, length));
    }
    // Reset whether or not the write succeeded; a failure shows in sendFailed only.
    out.writePosition = OutputBuffer::kTextStart;
}

void appendWebSocketText(Reply& reply, const char* text) noexcept {
    OutputBuffer& out = reply.out();
    std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(out.writePosition) + n >= static_cast<std::size_t>(OutputBuffer::kFragmentLimit)) {
        flushWebSocketFrame(reply, false);
    }
    // A single text longer than the buffer is cut rather than written past it.
    const std::size_t room = OutputBuffer::kSize - static_cast<std::size_t>(out.writePosition);
    if (n > room) n = room;
    std::memcpy(out.bytes + out.writePosition, text, n);
    out.writePosition += static_cast<int>(n);
}

int sendBinaryFrame(Reply& reply, uint8_t* payload, std::size_t size, bool final, uint16_t status) noexcept {
    OutputBuffer& out = reply.out();
    if (!reply.framed()) {
        const int result = reply.write(payload, size);
        noteSend(out, result);
        return result;
    }
    uint8_t* start = payload;
    uint64_t length = size;
    // Only the message's first frame carries the status, high byte first; with the longest header
    // that takes 2 + 10 bytes before the payload.
    if (!out.continuation) {
        *--start = static_cast<uint8_t>(status);
        *--start = static_cast<uint8_t>(status >> 8);
        length += 2;
    }
    return sendMessagePart(reply, 0x02, start, static_cast<std::size_t>(length), final);
}

void sendCloseFrame(Reply& reply, uint16_t status) noexcept {
    // Status 1008 gives 88 02 03 F0.
    const uint8_t frame[4] = {0x88, 0x02, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    noteSend(reply.out(), reply.write(frame, sizeof frame));
}

}  // namespace web
