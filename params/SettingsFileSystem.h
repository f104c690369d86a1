// SPDX-License-Identifier: GPL-3.0-or-later
// The file operations that settings loading and saving use, behind one
// interface so that tests can make any step fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Mutex.h"

// Every call reports like the system call it stands for: -1 (or a negative
// count) with errno set on failure.
class SettingsFileSystem {
public:
    virtual ~SettingsFileSystem() = default;

    virtual int open(const std::string& path, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int link(const std::string& from, const std::string& to) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    virtual int unlink(const std::string& path) = 0;
    // Makes the folder's entries (a rename into it) durable.
    virtual int fsyncFolder(const std::string& folder) = 0;
    // Renames, failing with EEXIST rather than replace anything at to.
    virtual int renameNoReplace(const std::string& from, const std::string& to) = 0;
    // Reads a whole regular file of at most limit bytes into text, never through
    // a link. Returns 0, or the errno value: ENOENT for a missing file, ELOOP for
    // a symbolic link, EISDIR for a folder, EINVAL for anything else that is not
    // a regular file, EFBIG above the limit.
    virtual int readFile(const std::string& path, std::string* text, size_t limit) = 0;
    // lstat(2) of path: a link is reported as itself.
    virtual int status(const std::string& path, struct stat* out) = 0;
    // Changes the mode of path itself, never of a link's target.
    virtual int chmod(const std::string& path, mode_t mode) = 0;
};

// The system's calls.
SettingsFileSystem& systemSettingsFileSystem();

enum class FileStep {
    Open, Write, Fsync, Close, Link, Rename, Unlink, FsyncFolder, ReadFile, Status, Chmod, RenameNoReplace, Count
};

// For tests: passes every call on to another layer, except those told to fail.
class FaultInjectingFileSystem final : public SettingsFileSystem {
public:
    explicit FaultInjectingFileSystem(SettingsFileSystem& next = systemSettingsFileSystem()) : next_(next) {}

    // The occurrence-th call of step from now on (1 = the next one) fails with
    // error; several failures may be set up. A failing close still closes the
    // descriptor, as Linux does.
    void failAt(FileStep step, int error, int occurrence = 1);
    // Every write passes at most this many bytes on (0: no limit).
    void limitWrites(size_t bytes);
    // The next count writes return -1 with EINTR before doing anything.
    void interruptWrites(int count);
    // Calls of step made so far.
    int calls(FileStep step) const;
    void reset();

    int open(const std::string& path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int link(const std::string& from, const std::string& to) override;
    int rename(const std::string& from, const std::string& to) override;
    int renameNoReplace(const std::string& from, const std::string& to) override;
    int unlink(const std::string& path) override;
    int fsyncFolder(const std::string& folder) override;
    int readFile(const std::string& path, std::string* text, size_t limit) override;
    int status(const std::string& path, struct stat* out) override;
    int chmod(const std::string& path, mode_t mode) override;

private:
    static constexpr int kSteps = int(FileStep::Count);
    // Counts the call; returns the error to inject, or 0.
    int enter(FileStep step);

    SettingsFileSystem& next_;
    mutable Mutex mutex_;
    struct Failure {
        FileStep step;
        int call;  // counted from the first call of the step
        int error;
    };
    int calls_[kSteps] GUARDED_BY(mutex_) = {};
    std::vector<Failure> failures_ GUARDED_BY(mutex_);
    size_t writeLimit_ GUARDED_BY(mutex_) = 0;
    int interruptions_ GUARDED_BY(mutex_) = 0;
};
