// SPDX-License-Identifier: GPL-3.0-or-later
// A network namespace of the calling thread's own, with its loopback up.
//
// A test that lets a port go and takes it again cannot share the machine's
// ports: any other process's bind to port 0 or outgoing connection may be
// handed the port in between. Here no other process has a socket. Threads
// the calling thread starts afterwards inherit the namespace; the thread
// returns to the machine's when the object ends.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

class PrivateNetwork {
public:
    PrivateNetwork() {
        machine_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (machine_ < 0) {
            failure_ = std::string("cannot open the thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            failure_ = std::string("cannot make a network namespace (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (!loopbackUp()) failure_ = std::string("cannot bring the private loopback up: ") + std::strerror(errno);
    }
    ~PrivateNetwork() {
        if (entered_) ::setns(machine_, CLONE_NEWNET);
        if (machine_ >= 0) ::close(machine_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Empty when the thread is in its own namespace with 127.0.0.1 up.
    const std::string& failure() const { return failure_; }

private:
    static bool loopbackUp() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags |= IFF_UP;
            up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
        }
        const int error = errno;
        ::close(s);
        errno = error;
        return up;
    }

    int machine_ = -1;
    bool entered_ = false;
    std::string failure_;
};

}  // namespace testsupport
