// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LogSinks.h"

#include "platform/Paths.h"

#include "platform/ErrorText.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>

namespace TessarelLogger {

namespace {

// Whole buffer or nothing more to do: short writes and signals are retried, errors
// drop the rest. Returns 0, or the errno value of the failed write; written (if
// given) counts the bytes that did get out.
int writeAll(int fd, const char* data, size_t size, size_t* written = nullptr) noexcept {
    size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A zero return leaves done where it was, so going round again could loop forever.
        if (n == 0) {
            error = EIO;  // no progress and no reason
            break;
        }
        done += size_t(n);
    }
    // Set on success and on failure alike: writeRaw needs the partial count to cut a broken line
    // off again.
    if (written) *written = done;
    return error;
}

// A step back of the wall clock smaller than this keeps the current file: lines
// from several threads reach the file slightly out of order.
constexpr int64_t kClockStepBack100ns = 60 * 10'000'000LL;

// A file that could not be made is tried again after this long.
constexpr int64_t kReopenAfter100ns = 5 * 10'000'000LL;

// Trace lines and their frame reach the file only in a dump, after the line that
// caused it: they follow that line into its file, whatever their own time.
bool isDumped(int level) noexcept { return level == LevelTrace || level == ControlTrace || level == ControlEndTrace; }

// The length test comes first because the suffix is found by stepping back from the end.
// "tessarel.log", 12 characters, is the shortest name that passes; case does not matter.
bool isLogFileName(const char* name) noexcept {
    constexpr size_t kPrefix = 8;  // "tessarel"
    constexpr size_t kSuffix = 4;  // ".log"
    const size_t length = std::strlen(name);
    return length >= kPrefix + kSuffix && strncasecmp(name, "tessarel", kPrefix) == 0 &&
           strcasecmp(name + length - kSuffix, ".log") == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The level range also keeps a dump's trace lines and frame off this output unless their values
// lie within it. A failed write drops the line without a report.
void StdoutSink::write(const LogRecord& record, std::string_view line) {
    if (record.level < LevelInfo || record.level > LevelCritical) return;
    writeAll(fd_, line.data(), line.size());
}

TraceBufferSink::TraceBufferSink(std::unique_ptr<LogSink> inner, size_t capacity)
    : inner_(std::move(inner)), records_(capacity), lines_(capacity) {
    // The memory for capacity full-length lines is taken here, once, so that write can copy into
    // it later.
    for (auto& line : lines_) line.reserve(kMaxLineBytes);
}

// Debug lines end here and trace lines are only stored. Everything else goes on to the inner sink
// first, and a warning or worse then releases the stored lines behind it.
void TraceBufferSink::write(const LogRecord& record, std::string_view line) {
    if (record.level == LevelDebug) return;
    if (record.level == LevelTrace) {
        // With a capacity of 0 the modulo below would divide by zero.
        if (records_.empty()) return;
        records_[next_] = record;
        lines_[next_].assign(line);  // fits the reserved space: no allocation
        next_ = (next_ + 1) % records_.size();
        if (count_ < records_.size()) ++count_;
        return;
    }
    if (inner_) inner_->write(record, line);
    if (record.level >= LevelWarning && record.level <= LevelCritical && count_ > 0) dump(record);
}

void TraceBufferSink::dump(const LogRecord& trigger) {
    char line[kMaxLineBytes];
    const size_t capacity = records_.size();
    // The oldest stored line. With capacity 4, next_ 1 and count_ 4 this is (1 + 4 - 4) % 4 = 1,
    // the slot due to be overwritten next. Adding capacity first keeps the unsigned subtraction
    // from wrapping.
    const size_t first = (next_ + capacity - count_) % capacity;
    const size_t count = count_;
    // Emptied first, so that a throwing inner sink cannot make the same lines come twice.
    count_ = 0;
    next_ = 0;
    if (!inner_) return;

    // Both frame lines carry the trigger's time, not that of the trace lines between them.
    LogRecord frame{};
    frame.level = ControlTrace;
    frame.text[0] = '\n';
    frame.time = trigger.time;
    inner_->write(frame, std::string_view(line, formatLogLine(frame, line)));
    for (size_t i = 0; i < count; ++i) {
        const size_t slot = (first + i) % capacity;
        inner_->write(records_[slot], lines_[slot]);
    }
    frame.level = ControlEndTrace;
    inner_->write(frame, std::string_view(line, formatLogLine(frame, line)));
}

DailyFileSink::DailyFileSink(std::string folder, uint64_t folderLimitBytes, int64_t openTime100ns,
                             FaultReport fault, FaultReport resumed)
    : folder_(std::move(folder)), limitBytes_(folderLimitBytes), fault_(std::move(fault)),
      resumed_(std::move(resumed)) {
    open(openTime100ns);
}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

// Reports once per run of failures: failing_ stays set until write gets a whole line out. The
// error kept for the later notice is that of the first lost line, so callers must raise lost_ only
// after this call.
void DailyFileSink::noteFailure(int error, const char* action, const char* until) {
    if (lost_ == 0) lostError_ = error;
    if (failing_) return;
    failing_ = true;
    const std::string text = fmt::format("Cannot {} log file {}: {}; log lines are lost until {}", action, path_,
                                         platform::errorText(error), until);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (fault_) fault_(text);
}

void DailyFileSink::open(int64_t time100ns) {
    const platform::LocalTime t = platform::toLocalTime(time100ns);
    const std::string name = fmt::format("tessarel_{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.log", t.year, t.month,
                                         t.day, t.hour, t.minute, t.second);
    path_ = folder_ + "/" + name;
    openedAt_ = time100ns;
    nextRotation_ = platform::nextLocalHour(time100ns, 3);
    reopenAt_ = time100ns + kReopenAfter100ns;
    fileSize_ = 0;
    cutShort_ = false;
    if (platform::makePrivateFolders(folder_)) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st {};
    // Opening a name that exists already appends to that file, so its present size is the starting
    // point. Left at 0, fileSize_ would make writeRaw's truncation wipe the earlier lines.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        fileSize_ = uint64_t(st.st_size);
    } else if (fd_ < 0) {
        // Lines are dropped until a later line tries again; logging never stops the program.
        noteFailure(errno, "create", "a new file can be made");
    }
    pruneLogFolder(folder_, limitBytes_, name);
}

// Writes all the bytes or tries to leave the file as it was. If 30 of 80 bytes reach a file of
// 100, it is cut back to 100; when the cut fails too, fileSize_ becomes 130 and cutShort_ makes
// write put a line break first.
int DailyFileSink::writeRaw(std::string_view bytes) noexcept {
    if (fd_ < 0) return EBADF;
    size_t written = 0;
    const int error = writeAll(fd_, bytes.data(), bytes.size(), &written);
    if (error == 0) {
        fileSize_ += written;
    } else if (written > 0 && ::ftruncate(fd_, off_t(fileSize_)) != 0) {
        // The part that got out stays; the file's next line begins on a line of its own.
        fileSize_ += written;
        cutShort_ = true;
    }
    return error;
}

void DailyFileSink::write(const LogRecord& record, std::string_view line) {
    if (!isDumped(record.level)) {
        const bool clockSetBack = record.time < openedAt_ - kClockStepBack100ns;
        if (record.time >= nextRotation_ || clockSetBack) {
            writeRaw("Rotating log...\n");
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            open(record.time);
        } else if (fd_ < 0 && record.time >= reopenAt_) {
            open(record.time);
        }
    }
    if (fd_ < 0) {
        ++lost_;
        return;
    }
    int error = 0;
    // The flag stays set until the line break is really out, so a failure here leaves it for the
    // next line.
    if (cutShort_) {
        error = writeRaw("\n");
        if (error == 0) cutShort_ = false;
    }
    // Copied because the notice resets lost_ before the closing message below needs the number.
    const uint64_t lost = lost_;
    if (error == 0 && lost_ != 0) {
        LogRecord notice{};
        notice.level = LevelWarning;
        const auto result = fmt::format_to_n(notice.text, kMaxTextChars, "{} log {} lost: {}", lost_,
                                             lost_ == 1 ? "line was" : "lines were", platform::errorText(lostError_));
        // format_to_n returns the length the full text would have had, so it is capped before it
        // serves as an index. The line break and the NUL need two places beyond kMaxTextChars.
        const size_t length = std::min(result.size, kMaxTextChars);
        notice.text[length] = '\n';
        notice.text[length + 1] = '\0';
        notice.time = record.time;
        char text[kMaxLineBytes];
        error = writeRaw(std::string_view(text, formatLogLine(notice, text)));
        if (error == 0) lost_ = 0;
    }
    if (error == 0) error = writeRaw(line);
    if (error == 0) {
        if (failing_) {
            failing_ = false;
            const std::string text = fmt::format("Log file {} is written again; {} log {} lost", path_, lost,
                                                 lost == 1 ? "line was" : "lines were");
            std::fprintf(stderr, "%s\n", text.c_str());
            if (resumed_) resumed_(text);
        }
        return;
    }
    // Called before the count goes up, so that a first loss still finds lost_ at 0 and records its
    // error.
    noteFailure(error, "write", "writing works again");
    ++lost_;
}

// Deletes log files oldest first until the total fits. With a limit of 100 and sizes 50, 40 and
// 30, removing the 50 leaves 70 and ends it. The file named by keep counts towards the total but
// stays, even when it alone exceeds the limit.
void pruneLogFolder(const std::string& folder, uint64_t limitBytes, const std::string& keep) {
    struct Entry {
        timespec modified;
        std::string name;
        uint64_t size;
    };
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dirFd = ::dirfd(dir);
    const std::string keepName = baseName(keep);
    std::vector<Entry> files;
    uint64_t total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isLogFileName(entry->d_name)) continue;
        struct stat st {};
        // Links are not followed, so they fail the regular-file test and are neither counted nor
        // deleted.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back(Entry{st.st_mtim, entry->d_name, uint64_t(st.st_size)});
        total += uint64_t(st.st_size);
    }
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
               std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
    });
    for (const Entry& file : files) {
        if (total <= limitBytes) break;
        if (file.name == keepName) continue;
        // A file that cannot be deleted stays in the total, and the next older ones go in its
        // place.
        if (::unlinkat(dirFd, file.name.c_str(), 0) == 0) total -= file.size;
    }
    ::closedir(dir);
}

}  // namespace TessarelLogger
