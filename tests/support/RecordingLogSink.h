// SPDX-License-Identifier: GPL-3.0-or-later
// A log sink for tests: keeps level and text of every record it is given in a
// record that the test reads while the logger thread writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Logger.h"

namespace testsupport {

struct RecordedLine {
    int level;
    std::string text;  // without the line break
    bool operator==(const RecordedLine&) const = default;
};

// The lines kept so far, shared by the sinks that write and the test that reads.
struct RecordedLog {
    mutable std::mutex mutex;
    std::condition_variable changed;  // notified on every line
    std::vector<RecordedLine> lines;  // guarded by mutex

    std::vector<RecordedLine> snapshot() const {
        std::lock_guard lock(mutex);
        return lines;
    }

    // Waits (up to timeout) until done(lines) holds; false if it never did.
    template <typename Predicate>
    bool waitUntil(std::chrono::milliseconds timeout, Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done(std::as_const(lines)); });
    }

    // Logs "sentinel <number>" at info level and waits (up to 5 s) until it has
    // arrived, and with it all that was logged before. Returns every line but
    // the sentinels.
    std::vector<RecordedLine> throughSentinel(TessarelLogger::Logger& logger, int number) {
        const std::string sentinel = "sentinel " + std::to_string(number);
        logger.log(TessarelLogger::LevelInfo, "{}", sentinel);
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::any_of(lines.begin(), lines.end(), [&](const RecordedLine& line) { return line.text == sentinel; });
        });
        std::vector<RecordedLine> result;
        for (const auto& line : lines)
            if (line.text.rfind("sentinel ", 0) != 0) result.push_back(line);
        return result;
    }
};

class RecordingLogSink final : public TessarelLogger::LogSink {
public:
    // Whether the logger's own records (level ControlShutdown and above) are kept.
    enum class ControlRecords { Keep, Skip };
    // Runs on the logger thread for each line, under the record's mutex, before the line is kept.
    using Arrival = std::function<void(const RecordedLine&)>;

    RecordingLogSink(std::shared_ptr<RecordedLog> log, ControlRecords control, Arrival onArrival = {})
        : log_(std::move(log)), control_(control), onArrival_(std::move(onArrival)) {}

    void write(const TessarelLogger::LogRecord& record, std::string_view) override {
        if (control_ == ControlRecords::Skip && record.level >= TessarelLogger::ControlShutdown) return;
        RecordedLine line{record.level, record.text};
        if (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();
        std::lock_guard lock(log_->mutex);
        if (onArrival_) onArrival_(line);
        log_->lines.push_back(std::move(line));
        log_->changed.notify_all();
    }

private:
    std::shared_ptr<RecordedLog> log_;
    ControlRecords control_;
    Arrival onArrival_;
};

// Adds a RecordingLogSink to logger, then switches logging on.
inline std::shared_ptr<RecordedLog> recordLogging(TessarelLogger::Logger& logger,
                                                  RecordingLogSink::ControlRecords control) {
    auto log = std::make_shared<RecordedLog>();
    logger.addSink(std::make_unique<RecordingLogSink>(log, control));
    logger.setEnabled(true);
    return log;
}

// How many of the lines (anything with a text) are exactly text.
template <typename Lines>
size_t countLines(const Lines& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& line : lines) n += line.text == text;
    return n;
}

}  // namespace testsupport
