// SPDX-License-Identifier: GPL-3.0-or-later
// A raw TCP client for the server tests: connects from a chosen loopback
// address, sends bytes as given, reads with a time limit, speaks WebSocket
// frames by hand.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/Descriptors.h"
#include "tests/web/support/ScriptedSource.h"

namespace webtest {

// Everything a shell command (a curl call of a test) writes on standard output.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[65536];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

using testsupport::openDescriptors;

class Client {
public:
    explicit Client(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (std::string(from) != "127.0.0.1") {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // True when every byte went into the socket.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What the socket takes now without waiting: the count sent, 0 when its buffer is full, -1 when it failed.
    long sendSome(const char* bytes, std::size_t size) {
        const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    void halfClose() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Resets the connection when closed.
    void resetOnClose() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    void smallReceiveBuffer() {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // Up to n bytes, waiting at most the time for each piece; fewer at EOF or time-out.
    std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) {
                eof = got == 0;
                reset = got < 0 && errno == ECONNRESET;
                break;
            }
            out.append(chunk, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything until the server closes.
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return read(SIZE_MAX, timeout);
    }
    // True when the server has closed (EOF seen within the time).
    bool closedWithin(std::chrono::milliseconds timeout) {
        eof = false;
        read(SIZE_MAX, timeout);
        return eof;
    }
    // True when the connection ended, closed or reset, within the time.
    bool endedWithin(std::chrono::milliseconds timeout) {
        eof = reset = false;
        read(SIZE_MAX, timeout);
        return eof || reset;
    }

    // The handshake; returns the server's reply head.
    std::string upgrade(const std::string& extraHeaders = "", const std::string& path = "/") {
        send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
             extraHeaders + "\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string b = read(1);
            if (b.empty()) break;
            head += b;
        }
        return head;
    }
    void sendFrame(int opcode, const std::string& payload) { send(clientFrame(opcode, payload)); }
    // One server frame: {first byte, payload}; first byte -1 when none arrived.
    std::pair<int, std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const std::string head = read(2, timeout);
        if (head.size() < 2) return {-1, ""};
        uint64_t length = static_cast<uint8_t>(head[1]) & 0x7F;
        if (length == 126) {
            const std::string ext = read(2, timeout);
            length = static_cast<uint8_t>(ext[0]) << 8 | static_cast<uint8_t>(ext[1]);
        } else if (length == 127) {
            const std::string ext = read(8, timeout);
            length = 0;
            for (char c : ext) length = length << 8 | static_cast<uint8_t>(c);
        }
        return {static_cast<uint8_t>(head[0]), read(length, timeout)};
    }

    bool connected = false;
    bool eof = false;
    bool reset = false;

private:
    int fd_ = -1;
};

// One request as given, from the address: every byte of its reply, read within the time.
inline std::string exchange(int port, const std::string& request, const char* from = "127.0.0.1",
                            std::chrono::milliseconds within = std::chrono::seconds(5)) {
    Client c(port, from);
    c.send(request);
    return c.readAll(within);
}

// A plain HTTP/1.0 GET of the path from 127.0.0.1: its reply.
inline std::string httpGet(int port, const std::string& path,
                           std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n", "127.0.0.1", within);
}

}  // namespace webtest
