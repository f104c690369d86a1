// SPDX-License-Identifier: GPL-3.0-or-later
// A connected pair of stream sockets whose far end a thread drains, so that a
// test can send replies of any size and read back every byte sent.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class DrainedSocketPair {
public:
    DrainedSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near_ = fds[0];
            far_ = fds[1];
        }
        reader_ = std::thread([this] {
            uint8_t chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(far_, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                received_.insert(received_.end(), chunk, chunk + n);
            }
        });
    }
    ~DrainedSocketPair() {
        closeNear();
        if (reader_.joinable()) reader_.join();
        if (far_ >= 0) ::close(far_);
    }
    DrainedSocketPair(const DrainedSocketPair&) = delete;
    DrainedSocketPair& operator=(const DrainedSocketPair&) = delete;

    int socket() const { return near_; }

    // Closes the sending end and returns everything that arrived.
    const std::vector<uint8_t>& finish() {
        closeNear();
        if (reader_.joinable()) reader_.join();
        return received_;
    }

private:
    void closeNear() {
        if (near_ >= 0) ::close(near_);
        near_ = -1;
    }

    int near_ = -1;
    int far_ = -1;
    std::vector<uint8_t> received_;
    std::thread reader_;
};

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace webtest
