// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/Framing.h"

#include <crypto++/base64.h>
#include <crypto++/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "web/server/MessageDeflate.h"

namespace web {

namespace {

thread_local ReplyCapture* currentCapture = nullptr;
thread_local ReplyDeadline* currentDeadline = nullptr;

// The socket's own limit for one blocked send, in ms (0: none).
int sendLimitMs(int socket) noexcept {
    timeval limit{};
    socklen_t length = sizeof limit;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0) return 0;
    return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

}  // namespace

ReplyCapture::ReplyCapture(int socket, std::vector<uint8_t>& bytes) noexcept
    : socket_(socket), bytes_(bytes), outer_(currentCapture) {
    currentCapture = this;
}

ReplyCapture::~ReplyCapture() { currentCapture = outer_; }

ReplyDeadline::ReplyDeadline(std::chrono::steady_clock::time_point until) noexcept
    : until_(until), outer_(currentDeadline) {
    currentDeadline = this;
}

ReplyDeadline::~ReplyDeadline() { currentDeadline = outer_; }

int sendAll(int socket, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (ReplyCapture* capture = currentCapture; capture && capture->socket_ == socket) {
        if (capture->bytes_.size() + size > ReplyCapture::kLimit) return -1;
        try {
            capture->bytes_.insert(capture->bytes_.end(), bytes, bytes + size);
        } catch (...) {
            return -1;
        }
        return static_cast<int>(size);
    }
    const ReplyDeadline* deadline = currentDeadline;
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    const int sendLimit = deadline ? sendLimitMs(socket) : 0;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(socket, bytes + sent, size - sent, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Room is waited for within the reply's time and the socket's limit for one send.
            using namespace std::chrono;
            long left = duration_cast<milliseconds>(deadline->until_ - steady_clock::now()).count();
            if (sendLimit > 0 && left > sendLimit) left = sendLimit;
            pollfd p{socket, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
            errno = ETIMEDOUT;
        }
        if (n < 0) {
            // The rest of the reply would wait out the send limit once per send: end the sending side.
            ::shutdown(socket, SHUT_WR);
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<int>(sent);
}

int sendBytes(int socket, const void* data, std::size_t size) noexcept { return sendAll(socket, data, size); }

int sendString(int socket, const char* text) noexcept { return sendAll(socket, text, std::strlen(text)); }

int sendHttpOkHeader(int socket, const char* contentType, bool cacheable) noexcept {
    // "hmax-age" is the directive the pages have always carried; caches ignore it.
    char header[320];
    const int n = std::snprintf(header, sizeof header, "HTTP/1.0 200 OK\r\nContent-Type: %.202s\r\n%s\r\n",
                                contentType,
                                cacheable ? "Cache-Control: hmax-age=3600\r\n"
                                          : "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                            "Pragma: no-cache\r\nExpires: 0\r\n");
    return sendAll(socket, header, static_cast<std::size_t>(n));
}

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
    OutputBuffer& out;
    int socket;
    uint8_t opcode;
};

void sendCompressedPiece(void* context, uint8_t* bytes, std::size_t size, bool first, bool last) {
    auto& c = *static_cast<CompressedSend*>(context);
    // RSV1 on the first frame marks the message compressed.
    const uint8_t byte = static_cast<uint8_t>((first ? c.opcode | 0x40 : 0) | (last ? 0x80 : 0));
    uint8_t* head = writeFrameHeader(bytes, size, byte);
    noteSend(c.out, sendAll(c.socket, head, static_cast<std::size_t>(bytes - head) + size));
}

// One part of a message, its header written in front of `payload`; compressed
// when the connection negotiated it and the message is not a short single frame.
int sendMessagePart(OutputBuffer& out, int socket, uint8_t opcode, uint8_t* payload, std::size_t length,
                    bool final) noexcept {
    if (out.deflate && (out.continuation || !final || length >= kCompressFrom)) {
        CompressedSend c{out, socket, opcode};
        const bool start = !out.continuation;
        out.continuation = !final;
        if (!out.deflate->deflatePart(payload, length, start, final, out.windowBits, sendCompressedPiece, &c)) {
            // The message cannot be finished: nothing more goes out on this connection.
            ::shutdown(socket, SHUT_WR);
            out.sendFailed = true;
        }
        return out.sendFailed ? -1 : static_cast<int>(length);
    }
    uint8_t* head = writeFrameHeader(payload, length, opcodeByte(out, opcode, final));
    const int result = sendAll(socket, head, static_cast<std::size_t>(payload - head) + length);
    noteSend(out, result);
    return result;
}

}  // namespace

void flushWebSocketFrame(bool upgraded, OutputBuffer& out, int socket, bool final) noexcept {
    uint8_t* text = out.bytes + OutputBuffer::kTextStart;
    const std::size_t length = static_cast<std::size_t>(out.writePosition - OutputBuffer::kTextStart);
    if (upgraded) {
        sendMessagePart(out, socket, 0x01, text, length, final);
    } else if (length > 0) {
        noteSend(out, sendAll(socket, text, length));
    }
    out.writePosition = OutputBuffer::kTextStart;
}

void appendWebSocketText(bool upgraded, OutputBuffer& out, int socket, const char* text) noexcept {
    std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(out.writePosition) + n >= static_cast<std::size_t>(OutputBuffer::kFragmentLimit)) {
        flushWebSocketFrame(upgraded, out, socket, false);
    }
    // A single text longer than the buffer is cut rather than written past it.
    const std::size_t room = OutputBuffer::kSize - static_cast<std::size_t>(out.writePosition);
    if (n > room) n = room;
    std::memcpy(out.bytes + out.writePosition, text, n);
    out.writePosition += static_cast<int>(n);
}

int sendBinaryFrame(bool upgraded, OutputBuffer& out, int socket, uint8_t* payload, std::size_t size, bool final,
                    uint16_t status) noexcept {
    if (!upgraded) {
        const int result = sendAll(socket, payload, size);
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
    return sendMessagePart(out, socket, 0x02, start, static_cast<std::size_t>(length), final);
}

void sendCloseFrame(OutputBuffer& out, int socket, uint16_t status) noexcept {
    const uint8_t frame[4] = {0x88, 0x02, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
    noteSend(out, sendAll(socket, frame, sizeof frame));
}

std::string encodeBase64(const uint8_t* data, std::size_t size) {
    std::string encoded;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(encoded));
    encoder.Put(data, size);
    encoder.MessageEnd();
    return encoded;
}

bool webSocketAccept(const char* key, std::size_t keyLength, char (&accept)[64]) {
    static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char joined[128] = {};
    const std::size_t keyPart = keyLength < 127 ? keyLength : 127;
    std::memcpy(joined, key, keyPart);
    const std::size_t guidPart = std::min(sizeof kGuid - 1, 127 - keyPart);
    std::memcpy(joined + keyPart, kGuid, guidPart);
    const std::size_t textLength = keyPart + guidPart;

    uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(joined), textLength);
    const std::string encoded = encodeBase64(digest, sizeof digest);
    if (encoded.empty() || encoded.size() > 63) return false;
    std::memcpy(accept, encoded.data(), encoded.size() - 1);  // the encoder's closing line feed goes
    accept[encoded.size() - 1] = '\0';
    return true;
}

}  // namespace web
