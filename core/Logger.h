// SPDX-License-Identifier: GPL-3.0-or-later
// Asynchronous logger: callers format into a fixed record and queue it without
// blocking or allocating; one logger thread turns records into lines for the sinks.
//
// Keys, passwords and other secrets are never passed to a log call: every line
// reaches standard output and the log files in the clear.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace TessarelLogger {

enum LogLevel : int {
    LevelDebug = 0,
    LevelTrace = 1,
    LevelInfo = 2,
    LevelWarning = 3,
    LevelError = 4,
    LevelCritical = 5,
    // Control records of the logger itself.
    ControlShutdown = 6,
    ControlTrace = 7,
    ControlEndTrace = 8,
};

// "   debug", "   trace", "    info", " warning", "   error", "critical", or the
// control words "--------Shutdown", "--------Trace", "--------End trace".
const char* levelWord(int level) noexcept;

constexpr size_t kRecordTextSize = 512;  // 510 characters, LF, NUL
constexpr size_t kMaxTextChars = 510;
constexpr size_t kMaxLineBytes = 512;  // a line is cut to 511 bytes + LF

struct LogRecord {
    int level;
    char text[kRecordTextSize];  // ends with LF, NUL-terminated
    int64_t time;                // 100-ns units since 1970
};

// "YYYY-MM-DD hh:mm:ss.mmm <word>: <text>" in local time into line (kMaxLineBytes),
// cut to 511 bytes + LF. Returns the length, LF included, without NUL.
size_t formatLogLine(const LogRecord& record, char* line) noexcept;

class LogSink {
public:
    virtual ~LogSink() = default;
    // Runs on the logger thread only; line ends with LF.
    virtual void write(const LogRecord& record, std::string_view line) = 0;
};

class Logger {
public:
    explicit Logger(const platform::WallClock& clock = platform::WallClock::system());
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Starts the logger thread (once). Records queued before are written then.
    void start();
    // Sinks can be added while the thread runs; each record goes to every sink.
    void addSink(std::unique_ptr<LogSink> sink);
    // Runs on the logger thread after each wake-up (every record, every
    // wake() and at least every 250 ms). Without a task the thread sleeps
    // until a record or a wake().
    void setPeriodicTask(std::function<void()> task);

    void setEnabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_release); }
    bool isEnabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

    // Callers may pass a category; it has no effect.
    template <typename... Args>
    void log(int /*category*/, int level, const char* format, const Args&... args) noexcept {
        log(level, format, args...);
    }

    // A {fmt} format; a text without values is a format too ("{{" gives "{").
    // Never blocks, allocates or throws; dropped while disabled or when the queue is full.
    template <typename... Args>
    void log(int level, const char* format, const Args&... args) noexcept {
        if (!isEnabled()) return;
        LogRecord record;
        record.level = level;
        size_t length = 0;
        try {
            auto result = fmt::format_to_n(record.text, kMaxTextChars, fmt::runtime(format), args...);
            length = result.size < kMaxTextChars ? result.size : kMaxTextChars;
        } catch (...) {
            // A text that is no valid format is written as it stands.
            length = strnlen(format, kMaxTextChars);
            std::memcpy(record.text, format, length);
        }
        record.text[length] = '\n';
        record.text[length + 1] = '\0';
        record.time = clock_->now100ns();
        enqueue(record);
    }

    // Disables logging, queues the shutdown record and waits up to 2 s for the
    // thread to write what is queued; a stuck thread is left behind (detached).
    void shutdown() noexcept;

    // For tests: records lost to a full queue.
    uint64_t droppedCount() const noexcept;
    // Wakes the logger thread (async-signal-safe).
    void wake() noexcept;
    const platform::WallClock& clock() const noexcept { return *clock_; }

private:
    void enqueue(const LogRecord& record) noexcept;

    struct State;
    std::atomic<bool> enabled_{false};
    const platform::WallClock* clock_;
    std::shared_ptr<State> state_;
};

// Installs the standard-output sink (info and above), the trace buffer around the
// daily file sink (prefix "tessarel" in folder) and enables the logger. fileFault
// (may be empty) hears, on the logger thread, each time the daily files start to
// lose lines, with the file and the reason; fileResumed (may be empty) each time
// they are written again.
void setUpLogging(Logger& logger, const std::string& folder, uint64_t folderLimitBytes,
                  std::function<void(const std::string&)> fileFault = {},
                  std::function<void(const std::string&)> fileResumed = {});

}  // namespace TessarelLogger
