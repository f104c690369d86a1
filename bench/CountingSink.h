// SPDX-License-Identifier: GPL-3.0-or-later
// The far end of a socket pair, read and dropped by a thread that counts the
// bytes: where a benchmark's replies go.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace benchsupport {

class CountingSink {
public:
    CountingSink() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near_ = fds[0];
            far_ = fds[1];
        }
        reader_ = std::thread([this] {
            std::vector<char> chunk(1 << 16);
            for (ssize_t n; (n = ::recv(far_, chunk.data(), chunk.size(), 0)) > 0;) bytes.fetch_add(n);
        });
    }
    ~CountingSink() {
        ::shutdown(near_, SHUT_WR);
        reader_.join();
        ::close(near_);
        ::close(far_);
    }
    CountingSink(const CountingSink&) = delete;
    CountingSink& operator=(const CountingSink&) = delete;
    int socket() const { return near_; }
    std::atomic<long long> bytes{0};

private:
    int near_ = -1;
    int far_ = -1;
    std::thread reader_;
};

}  // namespace benchsupport
