// SPDX-License-Identifier: GPL-3.0-or-later
// The permessage-deflate extension of WebSocket: the offer a client makes in
// its handshake and our answer, and one worker's compressor and decompressor.
// Both sides work without context takeover, so no zlib state lives between
// messages and nothing of it belongs to a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zlib.h>

#include "web/server/RequestIntake.h"

namespace web {

// The window our messages are compressed with unless the client asks for less:
// the widest, so that a display record can refer back to the one before it in
// the same reply (two scopes showing one signal). It costs no more time than a
// narrow one, and zlib's state belongs to a worker, not to a connection.
constexpr int kDeflateWindowBits = 15;

// Looks through the head's Sec-WebSocket-Extensions lines for the first
// permessage-deflate offer we can accept. Offers with unknown, repeated or
// invalid parameters, or one asking for a window below 9 bits, are passed
// over. On acceptance sets `link` and writes the reply's header line (ending
// in CR LF, NUL-terminated) into `line`.
bool acceptDeflateOffer(std::string_view head, WebSocketLink& link, char (&line)[160]) noexcept;

class MessageDeflate {
public:
    // Bytes a compressed incoming message may take before inflating; its own
    // limit (kMessageLimit) applies after. A client that compresses each byte
    // apart with a sync flush (1-byte fragments) sends 7 bytes a byte: a
    // fixed block with one literal and its end, then the flush's empty stored
    // block (00 00 FF FF). Eight a byte holds that, and deflate's stored
    // blocks for data that does not compress, with room to spare; a deflate
    // bomb ends once its inflated bytes pass the message's limit.
    static constexpr std::size_t kInputSize = 8 * kMessageLimit;
    // Writable bytes in front of every piece handed to a sink, for the frame head.
    static constexpr std::size_t kHeadRoom = 16;
    static constexpr std::size_t kPieceSize = 65536;

    MessageDeflate() noexcept;
    ~MessageDeflate();
    MessageDeflate(const MessageDeflate&) = delete;
    MessageDeflate& operator=(const MessageDeflate&) = delete;

    // False when zlib could not set up its streams: nothing is then negotiated.
    bool ready() const noexcept { return inflateReady_ && deflateReady_; }

    enum class Inflated { Ok, TooLarge, Malformed };
    // Inflates one whole message (the protocol's 00 00 FF FF tail is added
    // here) into `out`, which takes `limit` + 1 bytes; `produced` is its size.
    Inflated inflateMessage(const uint8_t* data, std::size_t size, uint8_t* out, std::size_t limit,
                            std::size_t& produced) noexcept;

    // Receives compressed pieces of the outgoing message, each with kHeadRoom
    // writable bytes in front: the first and the last of the message marked.
    using Sink = void (*)(void* context, uint8_t* bytes, std::size_t size, bool first, bool last);
    // Compresses the next part of the outgoing message; `start` begins a new
    // one (whatever an unfinished one left), `last` ends it, so that the
    // closing empty block's 00 00 FF FF is left out. False when zlib fails.
    bool deflatePart(const uint8_t* data, std::size_t size, bool start, bool last, int windowBits, Sink sink,
                     void* context) noexcept;

private:
    bool emit(bool last, Sink sink, void* context) noexcept;

    z_stream inflater_{};
    z_stream deflater_{};
    bool inflateReady_ = false;
    bool deflateReady_ = false;
    int windowBits_ = kDeflateWindowBits;
    bool firstSent_ = false;   // a piece of the current outgoing message went out
    std::size_t held_ = 0;     // compressed bytes in `piece_` not yet handed out
    uint8_t piece_[kHeadRoom + kPieceSize];
};

}  // namespace web
