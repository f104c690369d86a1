// SPDX-License-Identifier: GPL-3.0-or-later
// One turn's reply, which the request cycle hands its route: the route writes
// into it, and where the bytes go (gathered until the locks are let go, or
// sent at once within the reply's time) is the cycle's choice, made here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace web {

struct OutputBuffer;

using SendDeadline = std::chrono::steady_clock::time_point;
// No limit but the socket's own for one blocked send.
inline constexpr SendDeadline kNoSendDeadline = SendDeadline::max();

// Sends every byte unless the socket fails or `until` passes (however the
// client reads): retries after EINTR and after a short send, never raises
// SIGPIPE. Returns the count sent or -1; a failure shuts the socket's sending
// side, so later sends fail at once.
int sendAll(int socket, const void* data, std::size_t size, SendDeadline until) noexcept;

class Reply;

// "HTTP/1.0 200 OK" with the content type and the caching lines.
int sendHttpOkHeader(Reply& reply, const char* contentType, bool cacheable) noexcept;

class Reply {
public:
    // Past this a gathered reply's writes fail.
    static constexpr std::size_t kGatherLimit = std::size_t{64} << 20;

    // Gathered into `bytes`, which the worker sends after the locks (sendGathered).
    static Reply gathered(std::vector<uint8_t>& bytes, OutputBuffer& out, bool framed) noexcept {
        return Reply(-1, &bytes, out, framed, kNoSendDeadline);
    }
    // Each write goes out at once on `socket`; the whole reply ends (its writes failing) at `until`.
    static Reply streamed(int socket, OutputBuffer& out, bool framed, SendDeadline until = kNoSendDeadline) noexcept {
        return Reply(socket, nullptr, out, framed, until);
    }

    // The count written or -1.
    int write(const void* data, std::size_t size) noexcept;
    // The text's bytes without the NUL.
    int write(const char* text) noexcept;

    // WebSocket frames (the connection is upgraded) or plain HTTP.
    bool framed() const noexcept { return framed_; }
    // The text under construction, the frame state and the connection's compression.
    OutputBuffer& out() const noexcept { return *out_; }

    // A reply to HEAD: its head goes out, up to and with the blank line that
    // ends it, and what follows is taken as written and dropped.
    void dropBody() noexcept { dropBody_ = true; }

    // Nothing more goes out on the connection, of this reply or after it:
    // what was gathered is dropped and later writes fail.
    void cut() noexcept;

    // Sends what was gathered on `socket` within `until`; false when that
    // failed or the reply was cut (then the socket's sending side is shut).
    bool sendGathered(int socket, SendDeadline until) noexcept;

private:
    Reply(int socket, std::vector<uint8_t>* bytes, OutputBuffer& out, bool framed, SendDeadline until) noexcept
        : socket_(socket), bytes_(bytes), out_(&out), framed_(framed), until_(until) {}

    int forward(const void* data, std::size_t size) noexcept;

    int socket_;
    std::vector<uint8_t>* bytes_;  // null: streamed
    OutputBuffer* out_;
    bool framed_;
    bool cut_ = false;
    bool dropBody_ = false;
    int headEndMatched_ = 0;  // how much of CR LF CR LF has gone out; 4: the head has ended
    SendDeadline until_;
};

}  // namespace web
