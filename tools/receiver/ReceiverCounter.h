// SPDX-License-Identifier: GPL-3.0-or-later
// Counts what arrives of a stream: data and redundancy datagrams, data
// datagrams that the redundancy rebuilt, and datagrams that failed (a bad
// check byte, or no datagram of the stream at all). Memory stays bounded on
// long runs: only recent datagrams are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "tests/transport/support/TestReceiver.h"

struct ReceiverCounts {
    uint64_t data = 0;
    uint64_t redundancy = 0;
    uint64_t recovered = 0;
    uint64_t failed = 0;
};

// 32 hex digits, either case, to the 16 key bytes.
std::optional<testreceiver::Key> parseStreamKey(std::string_view text);

class ReceiverCounter {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReceiverCounter(std::optional<testreceiver::Key> key = std::nullopt) : key_(key) {}

    void receive(const uint8_t* data, size_t size, Clock::time_point now);
    // Settles the groups whose redundancy came in long enough ago and returns
    // the counts since the previous call.
    ReceiverCounts take(Clock::time_point now);

private:
    using GroupId = std::tuple<uint32_t, uint16_t, uint8_t, uint8_t>;
    struct Group {
        Clock::time_point firstSeen;
        std::vector<testreceiver::Bytes> redundancy;
    };

    void settle(const GroupId& id, const Group& group);

    std::optional<testreceiver::Key> key_;
    std::map<uint32_t, testreceiver::Bytes> data_;  // by sample position
    std::deque<uint32_t> arrival_;                  // positions, oldest first
    std::map<GroupId, Group> groups_;
    ReceiverCounts counts_;
};
