// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the transport tests: sinks that stand in for the send queue,
// and a capture of what the logger and the status path were given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/Logger.h"
#include "core/Status.h"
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

struct CapturedLine {
    int level;
    std::string text;  // without the line break
};

// Switches the configuration's logger on with a sink that keeps every record.
// flush() stops the logger so that everything queued has been written.
class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config) : config_(config), lines_(std::make_shared<Lines>()) {
        config.logger().addSink(std::make_unique<Sink>(lines_));
        config.logger().setEnabled(true);
    }

    std::vector<CapturedLine> flush() {
        config_.logger().shutdown();
        std::lock_guard lock(lines_->mutex);
        return lines_->items;
    }

    // Held status messages (time prefix removed), oldest first.
    std::vector<std::pair<int, std::string>> statusMessages() {
        config_.statusRing().drain();
        std::vector<std::pair<int, std::string>> out;
        for (const StatusMessage& message : config_.statusRing().heldMessages()) {
            std::string text = message.text;
            const size_t space = text.find(' ', text.find(' ') + 1);  // after "YYYY/MM/DD hh:mm:ss"
            out.emplace_back(message.type, space == std::string::npos ? text : text.substr(space + 1));
        }
        return out;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<CapturedLine> items;
    };
    class Sink final : public TessarelLogger::LogSink {
    public:
        explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
        void write(const TessarelLogger::LogRecord& record, std::string_view) override {
            if (record.level >= TessarelLogger::ControlShutdown) return;
            std::string text = record.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::lock_guard lock(lines_->mutex);
            lines_->items.push_back({record.level, text});
        }

    private:
        std::shared_ptr<Lines> lines_;
    };

    TessarelInstanceConfig& config_;
    std::shared_ptr<Lines> lines_;
};

inline size_t countText(const std::vector<CapturedLine>& lines, const std::string& text) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) { return l.text == text; }));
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
