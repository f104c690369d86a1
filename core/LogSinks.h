// SPDX-License-Identifier: GPL-3.0-or-later
// The logger's sinks: standard output, the trace buffer and the daily log files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Logger.h"

namespace TessarelLogger {

// Info and above, one write per line.
class StdoutSink final : public LogSink {
public:
    explicit StdoutSink(int fd = 1) : fd_(fd) {}
    void write(const LogRecord& record, std::string_view line) override;

private:
    int fd_;
};

// Keeps the last trace records and writes them, framed by "--------Trace" and
// "--------End trace", into the wrapped sink after a line of warning or worse.
// Debug records go nowhere; everything else passes through.
class TraceBufferSink final : public LogSink {
public:
    explicit TraceBufferSink(std::unique_ptr<LogSink> inner, size_t capacity = 512);
    void write(const LogRecord& record, std::string_view line) override;
    size_t bufferedCount() const noexcept { return count_; }

private:
    void dump(const LogRecord& trigger);

    std::unique_ptr<LogSink> inner_;
    // Ring of the last trace records and their lines, preallocated.
    std::vector<LogRecord> records_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    size_t count_ = 0;
};

// Daily files "tessarel_YYYY-MM-DD_hh-mm-ss.log" in folder (created 0700); moves to
// a new file at the first record at or after the next local 03:00, and after each
// opening deletes the oldest tessarel*.log files above the folder limit.
class DailyFileSink final : public LogSink {
public:
    DailyFileSink(std::string folder, uint64_t folderLimitBytes, int64_t openTime100ns);
    ~DailyFileSink() override;
    void write(const LogRecord& record, std::string_view line) override;
    const std::string& currentPath() const noexcept { return path_; }

private:
    void open(int64_t time100ns);
    void writeRaw(std::string_view bytes) noexcept;

    std::string folder_;
    uint64_t limitBytes_;
    std::string path_;
    int fd_ = -1;
    int64_t nextRotation_ = 0;
};

// Deletes the oldest files named tessarel*.log (any case) in folder while their
// total size is above limitBytes; never the file named keep.
void pruneLogFolder(const std::string& folder, uint64_t limitBytes, const std::string& keep);

}  // namespace TessarelLogger
