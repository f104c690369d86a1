// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the transport tests: sinks that stand in for the send queue,
// and counts over the lines that testsupport::LogCapture keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "core/Status.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingLogSink.h"
#include "transport/Packet.h"

namespace transporttest {

using Bytes = std::vector<uint8_t>;

struct QueuedDatagram {
    Bytes bytes;
    TRP::Priority priority;
};

// Records every datagram the builder or the group queues, in order.
class RecordingSink final : public Networking::PacketSink {
public:
    void enqueuePacket(const uint8_t* data, uint32_t size, TRP::Priority priority) override {
        queued.push_back({Bytes(data, data + size), priority});
    }
    std::vector<QueuedDatagram> queued;
};

// Copies into preallocated slots and counts, allocating nothing.
class FixedSink final : public Networking::PacketSink {
public:
    void enqueuePacket(const uint8_t* data, uint32_t size, TRP::Priority priority) override {
        std::memcpy(slot_, data, std::min<size_t>(size, sizeof slot_));
        ++count;
        if (priority == TRP::PriorityRedundancy) ++redundancy;
    }
    uint64_t count = 0;
    uint64_t redundancy = 0;

private:
    uint8_t slot_[TRP::kSlotBytes];
};

using CapturedLine = testsupport::RecordedLine;

inline size_t countText(const std::vector<CapturedLine>& lines, const std::string& text) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) { return l.text == text; }));
}

inline size_t countStarting(const std::vector<CapturedLine>& lines, const std::string& start) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) { return l.text.starts_with(start); }));
}

inline Bytes hexBytes(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace transporttest
