// SPDX-License-Identifier: GPL-3.0-or-later
// The send path: producer -> queue -> send thread -> (protection) -> sendto
// to one destination on 127.0.0.1, 1200-byte datagrams, limiter off. The
// producer waits while the queue is full, so nothing is dropped. Target: at
// least 100,000 datagrams per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "transport/Sender.h"

namespace {

// A bound socket on 127.0.0.1 that a thread keeps empty.
class Drain {
public:
    Drain() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buffer = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            char data[4096];
            pollfd p{fd_, POLLIN, 0};
            while (!stop_.load(std::memory_order_relaxed)) {
                if (::poll(&p, 1, 10) <= 0) continue;
                while (::recv(fd_, data, sizeof data, MSG_DONTWAIT) >= 0) received_.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string port() const { return std::to_string(port_); }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

void BM_SendPathToOneDestination(benchmark::State& state) {
    const bool protect = state.range(0) != 0;
    TessarelInstanceConfig config;
    if (protect) {
        config.streamSettings.setCurrentKey("000102030405060708090a0b0c0d0e0f");
        config.streamSettings.protectionEnabled = true;
    }
    Drain drain;
    Networking::SenderOptions options;
    options.addPause = std::chrono::milliseconds(1);
    Networking::Sender sender(&config, options);
    Networking::DestinationCommand add;
    add.host = "127.0.0.1";
    add.port = drain.port();
    sender.queueDestinationCommand(add);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender.destinationIds().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sender.destinationIds().empty()) {
        state.SkipWithError("destination not added");
        return;
    }

    std::vector<uint8_t> datagram(1200, 0x5A);
    datagram[0] = 3;
    benchmark::IterationCount offered = 0;
    for (auto _ : state) {
        while (sender.queuedCount() >= Networking::Sender::kQueueSlots) std::this_thread::yield();
        sender.enqueuePacket(datagram.data(), uint32_t(datagram.size()), TRP::PriorityData);
        // The last datagrams leave before the clock stops.
        if (++offered == state.max_iterations) {
            while (sender.queuedCount() > 0) std::this_thread::yield();
        }
    }
    state.counters["datagrams/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(datagram.size()));
}
BENCHMARK(BM_SendPathToOneDestination)->ArgName("protect")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
