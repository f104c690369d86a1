// SPDX-License-Identifier: GPL-3.0-or-later
// The WebSocket frame writer, the reader's counterpart (FrameReader.cpp):
// text gathered and sent raw or as text frames, binary messages with their
// status word, compressed when the connection negotiated it, close frames.
#include "web/server/Framing.h"

#include <algorithm>
#include <cstring>

#include "web/server/MessageDeflate.h"

namespace web {

namespace {

void noteSend(OutputBuffer& out, int result) noexcept {
    if (result < 0) out.sendFailed = true;
}

// Writes the frame header so that it ends right before `payloadStart`; returns where it begins.
uint8_t* writeFrameHeader(uint8_t* payloadStart, uint64_t length, uint8_t opcodeByte) noexcept {
    uint8_t* p = payloadStart;
    if (length <= 125) {
        *--p = static_cast<uint8_t>(length);
    } else if (length <= 0xFFFF) {
        *--p = static_cast<uint8_t>(length);
        *--p = static_cast<uint8_t>(length >> 8);
        *--p = 126;
    } else {
        for (int i = 0; i < 8; ++i) *--p = static_cast<uint8_t>(length >> (8 * i));
        *--p = 127;
    }
    *--p = opcodeByte;
    return p;
}

uint8_t opcodeByte(OutputBuffer& out, uint8_t firstOpcode, bool final) noexcept {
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
    uint8_t* head = writeFrameHeader(bytes, size, byte);
    noteSend(c.reply.out(), c.reply.write(head, static_cast<std::size_t>(bytes - head) + size));
}

// One part of a message, its header written in front of `payload`; compressed
// when the connection negotiated it and the message is not a short single frame.
int sendMessagePart(Reply& reply, uint8_t opcode, uint8_t* payload, std::size_t length, bool final) noexcept {
    OutputBuffer& out = reply.out();
    if (out.deflate && (out.continuation || !final || length >= kCompressFrom)) {
        CompressedSend c{reply, opcode};
        const bool start = !out.continuation;
        out.continuation = !final;
        if (!out.deflate->deflatePart(payload, length, start, final, out.windowBits, sendCompressedPiece, &c)) {
            // The message cannot be finished: nothing more goes out on this connection.
            reply.cut();
            out.sendFailed = true;
        }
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
        sendMessagePart(reply, 0x01, text, length, final);
    } else if (length > 0) {
        noteSend(out, reply.write(text, length));
    }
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
    if (!out.continuation) {
        *--start = static_cast<uint8_t>(status);
        *--start = static_cast<uint8_t>(status >> 8);
        length += 2;
    }
    return sendMessagePart(reply, 0x02, start, static_cast<std::size_t>(length), final);
}

void sendCloseFrame(Reply& reply, uint16_t status) noexcept {
    const uint8_t frame[4] = {0x88, 0x02, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    noteSend(reply.out(), reply.write(frame, sizeof frame));
}

}  // namespace web
