// SPDX-License-Identifier: GPL-3.0-or-later
// What the web server puts in a reply: the "200 OK" header, text gathered
// and written raw or as WebSocket text frames, binary messages with their
// status word, and the Base64 of the handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/server/Reply.h"

namespace web {

class MessageDeflate;

// "HTTP/1.0 200 OK" with the content type and the caching lines.
int sendHttpOkHeader(Reply& reply, const char* contentType, bool cacheable) noexcept;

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

// Base64 with a line feed after every 72 characters and one at the end.
std::string encodeBase64(const uint8_t* data, std::size_t size);

// The Sec-WebSocket-Accept value of a key (its first 127 characters joined
// with the protocol's GUID, the text cut to 127): 28 characters and a NUL in
// `accept`. False when the encoder's output is not 1 to 63 bytes.
bool webSocketAccept(const char* key, std::size_t keyLength, char (&accept)[64]);

}  // namespace web
