// SPDX-License-Identifier: GPL-3.0-or-later
// Socket sending: whole sends within the socket's and the reply's time
// limits, the capture of a reply made under the locks, the "200 OK" head.
#include "web/server/Framing.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
    // Cacheable replies carry "Cache-Control: hmax-age=3600"; caches do not know the directive and ignore it.
    char header[320];
    const int n = std::snprintf(header, sizeof header, "HTTP/1.0 200 OK\r\nContent-Type: %.202s\r\n%s\r\n",
                                contentType,
                                cacheable ? "Cache-Control: hmax-age=3600\r\n"
                                          : "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                            "Pragma: no-cache\r\nExpires: 0\r\n");
    return sendAll(socket, header, static_cast<std::size_t>(n));
}

}  // namespace web
