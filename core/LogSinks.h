// SPDX-License-Identifier: GPL-3.0-or-later
// The logger's sinks: standard output, the trace buffer and the daily log files.
#pragma once

#include <cstdint>
#include <functional>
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
// a new file at the first record at or after the next local 03:00, or dated more
// than a minute before the current file's opening (the wall clock was set back),
// and after each opening deletes the oldest tessarel*.log files above the folder
// limit. A trace dump (its frame and trace lines) goes into the file of the line
// before it and never moves to another. A file that cannot be made or written
// costs lines, never the program: fault hears of it once (with the file and the
// reason) and standard error too; a file that could not be made is tried again
// at the first line 5 s or more after the last try; a line goes out whole or
// not at all (what a full disk cut short is taken back); the first line that
// goes out again is preceded by one that says how many were lost, and resumed
// hears that writing works again.
class DailyFileSink final : public LogSink {
public:
    using FaultReport = std::function<void(const std::string&)>;

    DailyFileSink(std::string folder, uint64_t folderLimitBytes, int64_t openTime100ns, FaultReport fault = {},
                  FaultReport resumed = {});
    ~DailyFileSink() override;
    void write(const LogRecord& record, std::string_view line) override;
    const std::string& currentPath() const noexcept { return path_; }
    uint64_t lostLines() const noexcept { return lost_; }

private:
    void open(int64_t time100ns);
    // Returns 0, or the errno value of the write that failed.
    int writeRaw(std::string_view bytes) noexcept;
    // A line that did not get out: why the first of a run was lost is kept for
    // the line that says so once writing works again; the run's first failure
    // is told (standard error and the fault report), "Cannot <action> log file …".
    void noteFailure(int error, const char* action, const char* until);

    std::string folder_;
    uint64_t limitBytes_;
    FaultReport fault_;
    FaultReport resumed_;
    std::string path_;
    int fd_ = -1;
    int64_t openedAt_ = 0;
    int64_t nextRotation_ = 0;
    int64_t reopenAt_ = 0;    // a file that could not be made is tried again from then on
    uint64_t fileSize_ = 0;   // where the file's last whole line ends
    bool cutShort_ = false;   // the file ends in part of a line that could not be taken back
    uint64_t lost_ = 0;    // lines not written since the last that was
    int lostError_ = 0;    // why the first of them was lost
    bool failing_ = false; // the fault was reported and writing has not worked since
};

// Deletes the oldest files named tessarel*.log (any case) in folder while their
// total size is above limitBytes; never the file named keep.
void pruneLogFolder(const std::string& folder, uint64_t limitBytes, const std::string& keep);

}  // namespace TessarelLogger
