// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the log lines of one instance configuration for a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"

namespace pipelinetest {

struct LogLine {
    int level;
    std::string text;  // without the line break
    bool operator==(const LogLine&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config) : config_(config), lines_(std::make_shared<Lines>()) {
        config.logger().addSink(std::make_unique<Sink>(lines_));
        config.logger().setEnabled(true);
    }

    // What has arrived so far.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->items;
    }
    // Stops the logger, so that everything logged before has arrived.
    std::vector<LogLine> flush() {
        config_.logger().shutdown();
        return lines();
    }
    size_t count(const std::string& text) const {
        const auto all = lines();
        return size_t(std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; }));
    }
    // Waits (up to 5 s) until text has arrived at least n times.
    bool waitFor(const std::string& text, size_t n = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    struct Lines {
        mutable std::mutex mutex;
        std::vector<LogLine> items;
    };
    class Sink final : public TessarelLogger::LogSink {
    public:
        explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
        void write(const TessarelLogger::LogRecord& record, std::string_view) override {
            if (record.level >= TessarelLogger::ControlShutdown) return;
            std::string text = record.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::lock_guard lock(lines_->mutex);
            lines_->items.push_back({record.level, std::move(text)});
        }

    private:
        std::shared_ptr<Lines> lines_;
    };

    TessarelInstanceConfig& config_;
    std::shared_ptr<Lines> lines_;
};

}  // namespace pipelinetest
