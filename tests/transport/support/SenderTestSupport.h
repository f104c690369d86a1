// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the sender tests: a fake time base for the send thread whose
// sleeps advance the clock (and can be held, to freeze the thread while the
// test builds up the queue), bounded polling, and datagrams that name
// themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "transport/Sender.h"

namespace transporttest {

using testsupport::eventually;

class FakePacer {
public:
    explicit FakePacer(int64_t startNs = 1'000'000'000'000) : clock(startNs) {}

    platform::FakeMonotonicClock clock;

    Networking::SenderOptions options(std::chrono::milliseconds addPause = std::chrono::milliseconds(1)) {
        Networking::SenderOptions o;
        o.clock = &clock;
        o.sleepMs = [this](int64_t ms) { sleep(ms); };
        o.addPause = addPause;
        return o;
    }

    std::vector<int64_t> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // Sleeps that begin from now on block until release() (at most 10 s).
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_ > 0; });
    }
    // How many sleeps have returned.
    int finishedSleeps() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    void sleep(int64_t ms) {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(ms);
        if (hold_) {
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !hold_; });
            --held_;
        }
        clock.advance(ms * 1'000'000);
        ++finished_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> sleeps_;
    bool hold_ = false;
    int held_ = 0;
    int finished_ = 0;
};

// A datagram of size bytes that starts with its tag, so that arrivals can be
// named; byte 0 is a format byte like the stream's.
inline std::vector<uint8_t> taggedDatagram(uint32_t tag, size_t size) {
    std::vector<uint8_t> d(size, 0);
    for (size_t i = 0; i < size; ++i) d[i] = uint8_t(tag * 131 + i * 7);
    if (size > 0) d[0] = 3;
    for (size_t i = 0; i < 4 && i + 1 < size; ++i) d[i + 1] = uint8_t(tag >> (8 * i));
    return d;
}

inline uint32_t tagOf(const std::vector<uint8_t>& d) {
    uint32_t tag = 0;
    for (size_t i = 0; i < 4 && i + 1 < d.size(); ++i) tag |= uint32_t(d[i + 1]) << (8 * i);
    return tag;
}

inline Networking::DestinationCommand addCommand(const std::string& host, const std::string& port,
                                                 const std::string& interfaceName = {}, bool qos = true) {
    Networking::DestinationCommand c;
    c.host = host;
    c.port = port;
    c.interfaceName = interfaceName;
    c.qosRequest = qos;
    return c;
}

inline Networking::DestinationCommand removeCommand(int32_t id) {
    Networking::DestinationCommand c;
    c.destinationId = id;
    c.remove = true;
    return c;
}

}  // namespace transporttest
