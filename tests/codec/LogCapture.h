// SPDX-License-Identifier: GPL-3.0-or-later
// Collects the log lines and the status messages of an instance
// configuration, for the codec tests that check what is reported.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"

namespace codectest {

struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

class LogCapture {
public:
    explicit LogCapture(TessarelInstanceConfig& config) : config_(config) {
        config_.logger().addSink(std::make_unique<Sink>(state_));
        config_.logger().setEnabled(true);
    }

    // Every line logged so far (the logger writes on its own thread).
    std::vector<LogLine> lines() {
        const std::string sentinel = "sentinel " + std::to_string(++sentinels_);
        config_.logger().log(TessarelLogger::LevelInfo, "{}", sentinel);
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::any_of(state_->lines.begin(), state_->lines.end(),
                               [&](const LogLine& line) { return line.text == sentinel; });
        });
        std::vector<LogLine> result;
        for (const auto& line : state_->lines)
            if (line.text.rfind("sentinel ", 0) != 0) result.push_back(line);
        return result;
    }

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
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LogLine> lines;
    };
    class Sink final : public TessarelLogger::LogSink {
    public:
        explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void write(const TessarelLogger::LogRecord& record, std::string_view) override {
            std::string text = record.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::lock_guard lock(state_->mutex);
            state_->lines.push_back(LogLine{record.level, std::move(text)});
            state_->changed.notify_all();
        }

    private:
        std::shared_ptr<State> state_;
    };

    TessarelInstanceConfig& config_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int sentinels_ = 0;
};

}  // namespace codectest
