// SPDX-License-Identifier: GPL-3.0-or-later
// Socket sending: whole sends within the socket's and the reply's time
// limits, a turn's reply gathered or streamed, the "200 OK" head.
#include "web/server/Reply.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace web {

namespace {

// The socket's own limit for one blocked send, in ms (0: none).
int sendLimitMs(int socket) noexcept {
    timeval limit{};
    socklen_t length = sizeof limit;
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) != 0) return 0;
    return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

}  // namespace

int sendAll(int socket, const void* data, std::size_t size, SendDeadline until) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Without a reply limit a send blocks for at most the socket's own limit.
    const bool bounded = until != kNoSendDeadline;
    const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
    const int sendLimit = bounded ? sendLimitMs(socket) : 0;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(socket, bytes + sent, size - sent, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Room is waited for within the reply's time and the socket's limit for one send.
            using namespace std::chrono;
            long left = duration_cast<milliseconds>(until - steady_clock::now()).count();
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

int Reply::write(const void* data, std::size_t size) noexcept {
    if (!dropBody_) return forward(data, size);
    if (cut_) return -1;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t head = 0;
    while (head < size && headEndMatched_ < 4) {
        const char expected = headEndMatched_ % 2 == 0 ? '\r' : '\n';
        headEndMatched_ = bytes[head] == expected ? headEndMatched_ + 1 : bytes[head] == '\r' ? 1 : 0;
        ++head;
    }
    if (head > 0 && forward(data, head) < 0) return -1;
    return static_cast<int>(size);
}

int Reply::forward(const void* data, std::size_t size) noexcept {
    if (cut_) return -1;
    if (!bytes_) {
        // A reply past its time ends there, however fast the client reads; after a failed send nothing more is tried.
        if (until_ != kNoSendDeadline && std::chrono::steady_clock::now() >= until_) {
            cut();
            return -1;
        }
        const int sent = sendAll(socket_, data, size, until_);
        if (sent < 0) cut_ = true;
        return sent;
    }
    if (bytes_->size() + size > kGatherLimit) return -1;
    const auto* from = static_cast<const uint8_t*>(data);
    try {
        bytes_->insert(bytes_->end(), from, from + size);
    } catch (...) {
        return -1;
    }
    return static_cast<int>(size);
}

int Reply::write(const char* text) noexcept { return write(text, std::strlen(text)); }

void Reply::cut() noexcept {
    cut_ = true;
    if (bytes_) bytes_->clear();
    else ::shutdown(socket_, SHUT_WR);
}

bool Reply::sendGathered(int socket, SendDeadline until) noexcept {
    if (cut_) {
        ::shutdown(socket, SHUT_WR);
        return false;
    }
    return !bytes_ || bytes_->empty() || sendAll(socket, bytes_->data(), bytes_->size(), until) >= 0;
}

int sendHttpOkHeader(Reply& reply, const char* contentType, bool cacheable) noexcept {
    // Cacheable replies carry "Cache-Control: hmax-age=3600"; caches do not know the directive and ignore it.
    char header[320];
    const int n = std::snprintf(header, sizeof header, "HTTP/1.0 200 OK\r\nContent-Type: %.202s\r\n%s\r\n",
                                contentType,
                                cacheable ? "Cache-Control: hmax-age=3600\r\n"
                                          : "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                            "Pragma: no-cache\r\nExpires: 0\r\n");
    return reply.write(header, static_cast<std::size_t>(n));
}

}  // namespace web
