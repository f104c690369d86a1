// SPDX-License-Identifier: GPL-3.0-or-later
// The tests' one UDP receiver: N sockets on a loopback address (127.0.0.1 or
// another of 127.0.0.0/8, or ::1), drained by one collector thread, keeping
// each datagram with its bytes, its arrival time, its source address and the
// TOS byte (IPv4) or traffic class (IPv6) it carried. Loopback only: it never
// binds anything else.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Binds a set of loopback UDP sockets in its constructor and then hands them to a background
// thread, which polls them and empties each readable one. Every datagram goes through take(),
// which updates that socket's count and digest, and keeps its bytes where asked, under one mutex,
// then signals a condition variable. Test threads read the results under the same mutex or block
// in the wait methods until a count is reached or time runs out. Descriptors and ports are fixed
// before the thread starts, and the destructor joins it before closing anything.
struct ReceivedDatagram {
    std::vector<uint8_t> bytes;
    std::string source;  // address text of the sender
    int trafficClass;    // TOS byte or IPv6 traffic class; -1 when not told
    std::chrono::steady_clock::time_point at;
};

// Whether this machine has ::1 (IPv6 tests skip without it).
inline bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel pick a free port, so only a missing ::1 address or a similar refusal
    // makes the bind fail, not a port in use.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class LoopbackReceiver {
public:
    // family AF_INET (ipv4Address, 127.0.0.1 unless given; refused outside
    // 127.0.0.0/8) or AF_INET6 (::1). Ports: free ones unless given. Only the
    // first keepBytes sockets keep the datagrams themselves; every socket keeps
    // a count and a digest of what it received, in order.
    LoopbackReceiver(int family, int count, int keepBytes = INT_MAX, const std::vector<uint16_t>& ports = {},
                     const char* ipv4Address = "127.0.0.1")
        : keepBytes_(keepBytes), sockets_(size_t(count)) {
        in_addr ipv4{};
        if (family == AF_INET && (inet_pton(AF_INET, ipv4Address, &ipv4) != 1 || (ntohl(ipv4.s_addr) >> 24) != 127))
            throw std::runtime_error(std::string("not a loopback address: ") + ipv4Address);
        host_ = family == AF_INET6 ? "::1" : ipv4Address;
        for (int i = 0; i < count; ++i) {
            Socket& s = sockets_[size_t(i)];
            // Non-blocking because collect() reads a socket until recvmsg fails; a blocking one
            // would hold the thread there and starve the other sockets and the stop flag.
            s.fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s.fd < 0) throw std::runtime_error("receiver socket");
            const int on = 1;
            const int buffer = 4 << 20;
            // Asks for 4 MiB so that bursts survive until the collector gets to them. The result
            // is not checked, and the system may grant less.
            setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            if (family == AF_INET6) {
                setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                setsockopt(s.fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
            } else {
                // Without this option, or its IPv6 counterpart above, recvmsg delivers no control
                // message and trafficClass stays -1.
                setsockopt(s.fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
            }
            sockaddr_storage address{};
            socklen_t length = 0;
            // A list shorter than count covers the first sockets only: with count 3 and one port
            // given, socket 0 gets that port and sockets 1 and 2 get free ones.
            const uint16_t port = i < int(ports.size()) ? ports[size_t(i)] : 0;
            if (family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&address);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                a->sin6_port = htons(port);
                length = sizeof *a;
            } else {
                auto* a = reinterpret_cast<sockaddr_in*>(&address);
                a->sin_family = AF_INET;
                a->sin_addr = ipv4;
                a->sin_port = htons(port);
                length = sizeof *a;
            }
            if (::bind(s.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
                // The destructor does not run when a constructor throws, so the sockets opened so
                // far are closed here.
                closeAll();
                throw std::runtime_error("receiver bind");
            }
            // Reads the bound address back, since a bind to port 0 leaves the chosen port known
            // only to the kernel.
            getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length);
            s.port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        }
        // Started last: the thread reads the descriptors without the lock, so sockets_ must be
        // complete and must not be resized from here on.
        collector_ = std::thread([this] { collect(); });
    }

    ~LoopbackReceiver() {
        stop_.store(true);
        // The join comes before the close, so the collector never polls a descriptor that has been
        // closed or reused. It notices the flag after at most one poll timeout when idle.
        collector_.join();
        closeAll();
    }
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    int size() const { return int(sockets_.size()); }
    uint16_t port(int i) const { return sockets_[size_t(i)].port; }
    std::string portText(int i) const { return std::to_string(port(i)); }
    const std::string& host() const { return host_; }

    size_t count(int i) const {
        std::lock_guard lock(mutex_);
        return sockets_[size_t(i)].count;
    }
    uint64_t digest(int i) const {
        std::lock_guard lock(mutex_);
        return sockets_[size_t(i)].digest;
    }
    // Returns a copy, so the caller can examine it while more arrives. It is empty for a socket at
    // or beyond keepBytes, whatever its count.
    std::vector<ReceivedDatagram> datagrams(int i) const {
        std::lock_guard lock(mutex_);
        return sockets_[size_t(i)].kept;
    }

    // Waits until socket i has received at least n datagrams.
    bool waitForCount(int i, size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return sockets_[size_t(i)].count >= n; });
    }
    // Waits up to timeout for `more` datagrams on socket i beyond the count
    // now; returns how many came.
    size_t receiveMore(int i, size_t more, std::chrono::milliseconds timeout) const {
        const size_t before = count(i);
        // The wait's result is not needed, as the counts tell the outcome. With 5 before and 3
        // wanted it waits for 8; if 9 have come by the last look it returns 4, and after a timeout
        // it may return fewer than 3.
        waitForCount(i, before + more, timeout);
        return count(i) - before;
    }
    // True once each socket has at least n datagrams, with one timeout shared by them all rather
    // than one per socket.
    bool waitForEvery(size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            for (const Socket& s : sockets_) {
                if (s.count < n) return false;
            }
            return true;
        });
    }

private:
    struct Socket {
        int fd = -1;
        uint16_t port = 0;
        size_t count = 0;
        uint64_t digest = 14695981039346656037ull;
        std::vector<ReceivedDatagram> kept;
    };

    static void mix(uint64_t& digest, const uint8_t* data, size_t size) {
        // The multiplication wraps modulo 2^64, and each byte's effect depends on those before it,
        // so the same bytes in another order give another digest in practice.
        for (size_t i = 0; i < size; ++i) digest = (digest ^ data[i]) * 1099511628211ull;
    }

    void closeAll() {
        for (Socket& s : sockets_) {
            if (s.fd >= 0) ::close(s.fd);
            s.fd = -1;
        }
    }

    void collect() {
        std::vector<pollfd> fds;
        // Built in the order of sockets_, so index i means the same socket in both.
        for (const Socket& s : sockets_) fds.push_back({s.fd, POLLIN, 0});
        std::vector<uint8_t> buffer(65536);
        while (!stop_.load()) {
            // The 10 ms limit bounds how long a stop request goes unseen; a timeout and an error
            // both lead back to the flag.
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                for (;;) {
                    sockaddr_storage source{};
                    iovec io{buffer.data(), buffer.size()};
                    alignas(cmsghdr) char control[256];
                    // Set up afresh for each datagram because recvmsg overwrites the name and
                    // control lengths with what it used.
                    msghdr message{};
                    message.msg_name = &source;
                    message.msg_namelen = sizeof source;
                    message.msg_iov = &io;
                    message.msg_iovlen = 1;
                    message.msg_control = control;
                    message.msg_controllen = sizeof control;
                    const ssize_t n = ::recvmsg(fds[i].fd, &message, 0);
                    // Zero is an empty datagram and is counted; only a negative result, normally
                    // an emptied queue, ends the loop.
                    if (n < 0) break;
                    take(i, buffer.data(), size_t(n), source, message);
                }
            }
        }
    }

    void take(size_t i, const uint8_t* data, size_t size, const sockaddr_storage& source, msghdr& message) {
        int trafficClass = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) trafficClass = *CMSG_DATA(c);
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
                int value = 0;
                // The IPv6 class arrives as an int and the IPv4 TOS as a single byte, hence the
                // two ways of reading.
                std::memcpy(&value, CMSG_DATA(c), sizeof value);
                trafficClass = value;
            }
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (source.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&source)->sin6_addr, text, sizeof text);
        } else {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&source)->sin_addr, text, sizeof text);
        }
        {
            std::lock_guard lock(mutex_);
            Socket& s = sockets_[i];
            ++s.count;
            const uint64_t length = size;
            // The length goes in first so that datagram boundaries count: "ab" then "c" mixes 2,
            // a, b, 1, c, while "a" then "bc" mixes 1, a, 2, b, c.
            mix(s.digest, reinterpret_cast<const uint8_t*>(&length), sizeof length);
            mix(s.digest, data, size);
            if (int(i) < keepBytes_)
                s.kept.push_back({std::vector<uint8_t>(data, data + size), text, trafficClass,
                                  std::chrono::steady_clock::now()});
        }
        // Wakes all waiters, since they may be waiting on different sockets or counts and each
        // must test its own condition.
        arrived_.notify_all();
    }

    std::string host_;
    int keepBytes_;
    std::vector<Socket> sockets_;
    // Guards count, digest and kept, which change together, so a reader never sees a count without
    // its digest.
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::atomic<bool> stop_{false};
    std::thread collector_;
};

}  // namespace testsupport
