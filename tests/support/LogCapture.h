// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the log lines and reads the status messages of one instance
// configuration, for the tests that check what is reported.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/Status.h"
#include "tests/support/RecordingLogSink.h"

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config,
                        RecordingLogSink::ControlRecords control = RecordingLogSink::ControlRecords::Skip)
        : config_(config), log_(recordLogging(config.logger(), control)) {}

    // What has arrived so far.
    std::vector<RecordedLine> lines() const { return log_->snapshot(); }
    // Every line logged so far, the logger left running (it writes on its own thread).
    std::vector<RecordedLine> settledLines() { return log_->throughSentinel(config_.logger(), ++sentinels_); }
    // The settled lines that hold part, in order.
    std::vector<RecordedLine> linesWith(const std::string& part) {
        std::vector<RecordedLine> found;
        for (const auto& line : settledLines())
            if (line.text.find(part) != std::string::npos) found.push_back(line);
        return found;
    }
    // Stops the logger, so that everything logged before has arrived.
    std::vector<RecordedLine> flush() {
        config_.logger().shutdown();
        return lines();
    }
    size_t count(const std::string& text) const { return countLines(lines(), text); }
    // Waits (up to 5 s) until text has arrived at least n times.
    bool waitFor(const std::string& text, size_t n = 1) const {
        return log_->waitUntil(std::chrono::seconds(5),
                               [&](const std::vector<RecordedLine>& kept) { return countLines(kept, text) >= n; });
    }

    // Type and text of every status message posted so far, oldest first,
    // without the time prefix "YYYY/MM/DD hh:mm:ss ".
    std::vector<std::pair<int, std::string>> statusMessages() {
        config_.statusRing().drain();
        std::vector<std::pair<int, std::string>> out;
        for (const StatusMessage& message : config_.statusRing().heldMessages()) {
            const std::string text = message.text;
            const size_t space = text.find(' ', text.find(' ') + 1);  // after "YYYY/MM/DD hh:mm:ss"
            out.emplace_back(message.type, space == std::string::npos ? text : text.substr(space + 1));
        }
        return out;
    }
    // The same as "type text".
    std::vector<std::string> statusTexts() {
        std::vector<std::string> texts;
        for (const auto& [type, text] : statusMessages()) texts.push_back(std::to_string(type) + " " + text);
        return texts;
    }

private:
    TessarelInstanceConfig& config_;
    std::shared_ptr<RecordedLog> log_;
    int sentinels_ = 0;
};

}  // namespace testsupport
