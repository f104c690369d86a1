// SPDX-License-Identifier: GPL-3.0-or-later
// Collects the log lines and the status messages of an instance
// configuration, for the codec tests that check what is reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/support/RecordingLogSink.h"

namespace codectest {

using LogLine = testsupport::RecordedLine;

class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config)
        : config_(config),
          log_(testsupport::recordLogging(config.logger(), testsupport::RecordingLogSink::ControlRecords::Keep)) {}

    // Every line logged so far (the logger writes on its own thread).
    std::vector<LogLine> lines() { return log_->throughSentinel(config_.logger(), ++sentinels_); }

    // The lines that hold part, in order.
    std::vector<LogLine> linesWith(const std::string& part) {
        std::vector<LogLine> found;
        for (const auto& line : lines())
            if (line.text.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    // "severity text" of every status message posted so far, without the
    // time prefix "YYYY/MM/DD hh:mm:ss ".
    std::vector<std::string> statusTexts() {
        constexpr size_t kPrefix = 20;
        config_.statusRing().drain();
        std::vector<std::string> texts;
        for (const auto& message : config_.statusRing().heldMessages()) {
            const std::string text = message.text;
            texts.push_back(std::to_string(message.type) + " " + (text.size() > kPrefix ? text.substr(kPrefix) : text));
        }
        return texts;
    }

private:
    TessarelInstanceConfig& config_;
    std::shared_ptr<testsupport::RecordedLog> log_;
    int sentinels_ = 0;
};

}  // namespace codectest
