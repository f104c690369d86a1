// SPDX-License-Identifier: GPL-3.0-or-later
// What the server's files share: the clock, the socket calls they all make.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace web::server_support {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The reply when the server cannot take a request now.
inline constexpr char kServiceUnavailable[] =
    "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\n\r\nServer busy";

// The reply to a connection the table has no place for, or that is over its address's share.
inline constexpr char kNoPlace[] =
    "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html\r\nRetry-After: 1\r\n\r\nServer busy";

inline void closeSocket(int& socket) {
    if (socket >= 0) ::close(socket);
    socket = -1;
}

inline void setOption(int socket, int level, int name, int value) {
    ::setsockopt(socket, level, name, &value, sizeof value);
}

}  // namespace web::server_support
