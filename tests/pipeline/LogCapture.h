// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the log lines of one instance configuration for a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/RecordingLogSink.h"

namespace pipelinetest {

using LogLine = testsupport::RecordedLine;

class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config)
        : config_(config),
          log_(testsupport::recordLogging(config.logger(), testsupport::RecordingLogSink::ControlRecords::Skip)) {}

    // What has arrived so far.
    std::vector<LogLine> lines() const { return log_->snapshot(); }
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
    TessarelInstanceConfig& config_;
    std::shared_ptr<testsupport::RecordedLog> log_;
};

}  // namespace pipelinetest
