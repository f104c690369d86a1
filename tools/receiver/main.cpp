// SPDX-License-Identifier: GPL-3.0-or-later
// receiver [--key <32 hex digits> | --key -] <port>
// Listens for the stream on a UDP port (0: one the kernel chooses; the first
// line names it) and prints once a second how many data,
// redundancy, recovered and failed datagrams arrived. A test tool. "--key -"
// reads the key from standard input, so that it does not show in the process list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/receiver/ReceiverCounter.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: receiver [--key <32 hex digits> | --key -] <port>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<testreceiver::Key> key;
    const char* portText = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc) {
            std::string text = argv[++i];
            if (text == "-") {
                std::getline(std::cin, text);
                const size_t end = text.find_last_not_of(" \t\r");
                text.erase(end == std::string::npos ? 0 : end + 1);
            }
            key = parseStreamKey(text);
            if (!key) {
                std::fprintf(stderr, "receiver: the key must be 32 hex digits\n");
                return 2;
            }
        } else if (!portText && !arg.empty() && arg[0] != '-') {
            portText = argv[i];
        } else {
            return usage();
        }
    }
    if (!portText) return usage();
    char* end = nullptr;
    const long port = std::strtol(portText, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "receiver: port must be a number from 0 to 65535\n");
        return 2;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "receiver: cannot listen on UDP port %ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("Listening on UDP port %d%s\n", ntohs(address.sin_port), key ? " (protected stream)" : "");
    std::fflush(stdout);

    ReceiverCounter counter(key);
    auto nextReport = ReceiverCounter::Clock::now() + std::chrono::seconds(1);
    uint8_t buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) counter.receive(buffer, size_t(n), ReceiverCounter::Clock::now());
        }
        const auto now = ReceiverCounter::Clock::now();
        if (now >= nextReport) {
            const ReceiverCounts counts = counter.take(now);
            std::printf("data %llu  redundancy %llu  recovered %llu  failed %llu\n",
                        static_cast<unsigned long long>(counts.data),
                        static_cast<unsigned long long>(counts.redundancy),
                        static_cast<unsigned long long>(counts.recovered),
                        static_cast<unsigned long long>(counts.failed));
            std::fflush(stdout);
            nextReport += std::chrono::seconds(1);
            if (nextReport < now) nextReport = now + std::chrono::seconds(1);
        }
    }
}
