// SPDX-License-Identifier: GPL-3.0-or-later
// The send path: producer -> queue -> send thread -> (protection) -> sendto
// to one destination on 127.0.0.1, 1200-byte datagrams, limiter off. The
// producer waits while the queue is full, so nothing is dropped. Target: at
// least 100,000 datagrams per second.
//
// And the send thread at the stream's own rate (320 kbit/s, k = 64, m = 4,
// the program's 55000 B/s limit, a block every 10.625 ms) to 100
// destinations on 127.0.0.1: its CPU share of one core and its wake-ups a
// second, read from the kernel's accounts of that thread.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "transport/Sender.h"
#include "transport/TRPSender.h"

namespace {

// Many bound sockets on 127.0.0.1 that one thread keeps empty.
class Drains {
public:
    Drains(int count, int bufferBytes) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            socklen_t length = sizeof address;
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            fds_.push_back({fd, POLLIN, 0});
            ports_.push_back(std::to_string(ntohs(address.sin_port)));
        }
        thread_ = std::thread([this] {
            char data[4096];
            while (!stop_.load(std::memory_order_relaxed)) {
                if (::poll(fds_.data(), fds_.size(), 10) <= 0) continue;
                for (const pollfd& p : fds_) {
                    if ((p.revents & POLLIN) == 0) continue;
                    while (::recv(p.fd, data, sizeof data, MSG_DONTWAIT) >= 0) received_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    ~Drains() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : fds_) ::close(p.fd);
    }
    const std::vector<std::string>& ports() const { return ports_; }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    std::vector<pollfd> fds_;
    std::vector<std::string> ports_;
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
    Drains drain(1, 8 << 20);
    Networking::SenderOptions options;
    options.addPause = std::chrono::milliseconds(1);
    Networking::Sender sender(&config, options);
    Networking::DestinationCommand add;
    add.host = "127.0.0.1";
    add.port = drain.ports()[0];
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

// The id of the process's thread of that name; empty when there is none.
std::string threadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) return entry.path().filename();
    }
    return {};
}

// A thread's time on a CPU in ns and its voluntary context switches (each a
// wake-up after it slept).
struct ThreadAccount {
    uint64_t cpuNs = 0;
    uint64_t wakeUps = 0;
};

ThreadAccount accountOf(const std::string& tid) {
    ThreadAccount account;
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    schedstat >> account.cpuNs;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) account.wakeUps = std::stoull(line.substr(24));
    }
    return account;
}

void BM_SendThreadAtStreamRate(benchmark::State& state) {
    const int destinations = int(state.range(0));
    constexpr int kBlocks = 282;  // 3 s of 10.625 ms blocks
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 320;
    config.streamSettings.redundancyK = 64;
    config.streamSettings.redundancyM = 4;
    config.streamSettings.rateLimit = 55000;
    Drains drains(destinations, 1 << 20);
    Networking::SenderOptions options;
    options.addPause = std::chrono::milliseconds(1);
    TRPSender sender(&config, options, 0);
    for (const std::string& port : drains.ports()) {
        Networking::DestinationCommand add;
        add.host = "127.0.0.1";
        add.port = port;
        sender.queueDestinationCommand(add);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sender.destinationIds().size() < size_t(destinations) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Named by the thread itself once it runs.
    const std::string sendThread = threadNamed("TRP.send");
    if (sender.destinationIds().size() < size_t(destinations) || sendThread.empty()) {
        state.SkipWithError("destinations not added, or no send thread found");
        return;
    }

    std::vector<uint8_t> payload(430, 0x5A);
    double cpuShare = 0;
    double wakeUpsPerSecond = 0;
    for (auto _ : state) {
        const ThreadAccount first = accountOf(sendThread);
        const auto start = std::chrono::steady_clock::now();
        for (int block = 0; block < kBlocks; ++block) {
            std::this_thread::sleep_until(start + block * std::chrono::nanoseconds(10'625'000));
            payload[1] = uint8_t(block);
            sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, block == 0, true, false, true, false,
                             0.0f, 0, 0.5f);
        }
        while (sender.queuedCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const ThreadAccount last = accountOf(sendThread);
        cpuShare = double(last.cpuNs - first.cpuNs) / (seconds * 1e9) * 100.0;
        wakeUpsPerSecond = double(last.wakeUps - first.wakeUps) / seconds;
    }
    state.counters["send_cpu_%"] = cpuShare;
    state.counters["wakeups/s"] = wakeUpsPerSecond;
}
BENCHMARK(BM_SendThreadAtStreamRate)->ArgName("destinations")->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
