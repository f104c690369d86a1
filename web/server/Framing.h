// SPDX-License-Identifier: GPL-3.0-or-later
// What the web server puts on the wire: whole sends, the "200 OK" header,
// reply text gathered and sent raw or as WebSocket text frames, binary
// messages with their status word, and the Base64 of the handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace web {

class MessageDeflate;

// Sends every byte unless the socket fails: retries after EINTR and after a
// short send, never raises SIGPIPE. Returns the count sent or -1; a failure
// shuts the socket's sending side, so later sends fail at once.
int sendAll(int socket, const void* data, std::size_t size) noexcept;

// While one lives, what its thread sends to `socket` is appended to `bytes`
// instead: a reply made under the server lock goes out after the lock is let
// go, so no client's reading speed holds it. Past kLimit bytes the sends fail.
class ReplyCapture {
public:
    static constexpr std::size_t kLimit = std::size_t{64} << 20;
    ReplyCapture(int socket, std::vector<uint8_t>& bytes) noexcept;
    ~ReplyCapture();
    ReplyCapture(const ReplyCapture&) = delete;
    ReplyCapture& operator=(const ReplyCapture&) = delete;

private:
    friend int sendAll(int, const void*, std::size_t) noexcept;
    int socket_;
    std::vector<uint8_t>& bytes_;
    ReplyCapture* outer_;
};

// While one lives, the sends of its thread end (as failures) at `until` however
// the client reads: a reply's whole time is bounded, not only each send.
class ReplyDeadline {
public:
    explicit ReplyDeadline(std::chrono::steady_clock::time_point until) noexcept;
    ~ReplyDeadline();
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

private:
    friend int sendAll(int, const void*, std::size_t) noexcept;
    std::chrono::steady_clock::time_point until_;
    ReplyDeadline* outer_;
};
int sendBytes(int socket, const void* data, std::size_t size) noexcept;
// The text's bytes without the NUL.
int sendString(int socket, const char* text) noexcept;
// "HTTP/1.0 200 OK" with the content type and the caching lines.
int sendHttpOkHeader(int socket, const char* contentType, bool cacheable) noexcept;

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

// `upgraded` is set once the 101 reply went out: replies are then framed.
// Text goes out unchanged; a fragment split may cut a UTF-8 sequence, which
// the protocol allows across fragments.
void appendWebSocketText(bool upgraded, OutputBuffer& out, int socket, const char* text) noexcept;
void flushWebSocketFrame(bool upgraded, OutputBuffer& out, int socket, bool final) noexcept;
// `payload` has at least 12 writable bytes in front of it.
int sendBinaryFrame(bool upgraded, OutputBuffer& out, int socket, uint8_t* payload, std::size_t size, bool final,
                    uint16_t status) noexcept;

// A close frame with its status code; a failed send is noted in `out`.
constexpr uint16_t kClosePolicyViolation = 1008;
void sendCloseFrame(OutputBuffer& out, int socket, uint16_t status) noexcept;

// Base64 with a line feed after every 72 characters and one at the end.
std::string encodeBase64(const uint8_t* data, std::size_t size);

// The Sec-WebSocket-Accept value of a key (its first 127 characters joined
// with the protocol's GUID, the text cut to 127): 28 characters and a NUL in
// `accept`. False when the encoder's output is not 1 to 63 bytes.
bool webSocketAccept(const char* key, std::size_t keyLength, char (&accept)[64]);

}  // namespace web
