// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Carries out file operations through the system's calls, directly or behind a wrapper that can
// make a chosen call fail. The system layer keeps no state. In the wrapper an operation goes
// through enter, which counts it and looks for a planned failure; if there is none, the call goes
// on to next_. The counters, planned failures and write settings share mutex_, which is released
// before the next layer is called, so a slow file operation does not block the other methods.
class SystemFileSystem final : public SettingsFileSystem {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        return ::open(path.c_str(), flags, mode);
    }
    ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int close(int fd) override { return ::close(fd); }
    int link(const std::string& from, const std::string& to) override { return ::link(from.c_str(), to.c_str()); }
    int rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str());
    }
    int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
    int renameNoReplace(const std::string& from, const std::string& to) override {
        // The kernel tests for an existing target and renames in one step, so no other process can
        // create the target in between.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    }

    int fsyncFolder(const std::string& folder) override {
        // fsync needs a descriptor, and a folder can be opened only for reading; O_DIRECTORY makes
        // anything else at the path fail here.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        int result;
        do {
            result = ::fsync(fd);
        } while (result != 0 && errno == EINTR);
        // close may change errno, so the value left by fsync is kept across it for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return result;
    }

    int readFile(const std::string& path, std::string* text, size_t limit) override {
        // Non-blocking, so that a FIFO put in the file's place cannot stall the reader.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return errno;
        // The error comes back as a value, so the close that follows cannot overwrite it.
        const int result = readOpen(fd, text, limit);
        ::close(fd);
        return result;
    }

    int status(const std::string& path, struct stat* out) override { return ::lstat(path.c_str(), out); }
    int chmod(const std::string& path, mode_t mode) override {
        return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    }

private:
    // Checks the open descriptor rather than the path, so that type and size belong to the very
    // file being read even if the path is replaced meanwhile. A refusal by the checks leaves text
    // as it was; a failure during the reading leaves the part read so far in it.
    static int readOpen(int fd, std::string* text, size_t limit) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        if (size_t(st.st_size) > limit) return EFBIG;
        text->clear();
        text->reserve(size_t(st.st_size));
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Only a read of zero bytes ends the file, not the size from fstat, so a file that
            // shrinks meanwhile gives a shorter text and no error.
            if (got == 0) return 0;
            // The file may grow while it is read.
            if (text->size() + size_t(got) > limit) return EFBIG;
            text->append(buffer, size_t(got));
        }
    }
};

}  // namespace

SettingsFileSystem& systemSettingsFileSystem() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static SystemFileSystem instance;
    return instance;
}

void FaultInjectingFileSystem::failAt(FileStep step, int error, int occurrence) {
    MutexLock lock(mutex_);
    const int index = int(step);
    // A step out of range or an occurrence below 1 is ignored without a report.
    if (index < 0 || index >= kSteps || occurrence < 1) return;
    // Stored as an absolute call number: after three calls of the step, occurrence 2 waits for
    // call 5.
    failures_.push_back(Failure{step, calls_[index] + occurrence, error});
}

void FaultInjectingFileSystem::limitWrites(size_t bytes) {
    MutexLock lock(mutex_);
    writeLimit_ = bytes;
}

void FaultInjectingFileSystem::interruptWrites(int count) {
    MutexLock lock(mutex_);
    interruptions_ = count;
}

int FaultInjectingFileSystem::calls(FileStep step) const {
    MutexLock lock(mutex_);
    const int index = int(step);
    return index >= 0 && index < kSteps ? calls_[index] : 0;
}

void FaultInjectingFileSystem::reset() {
    MutexLock lock(mutex_);
    // Counts and failures are cleared together, since a stored call number means nothing once its
    // step counts from zero again.
    for (int& count : calls_) count = 0;
    failures_.clear();
    writeLimit_ = 0;
    interruptions_ = 0;
}

int FaultInjectingFileSystem::enter(FileStep step) {
    MutexLock lock(mutex_);
    const int index = int(step);
    // Counted and compared under one lock, so two threads cannot get the same call number.
    const int call = ++calls_[index];
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->step != step || it->call != call) continue;
        const int error = it->error;
        // Each failure fires once, so a retry of the step passes unless another failure is set for
        // that later call.
        failures_.erase(it);
        return error;
    }
    return 0;
}

int FaultInjectingFileSystem::open(const std::string& path, int flags, mode_t mode) {
    if (const int error = enter(FileStep::Open)) {
        errno = error;
        return -1;
    }
    return next_.open(path, flags, mode);
}

ssize_t FaultInjectingFileSystem::write(int fd, const void* data, size_t size) {
    size_t limit;
    {
        MutexLock lock(mutex_);
        // An interrupted write returns before enter and is not counted. With interruptWrites(2)
        // and failAt(FileStep::Write, ENOSPC), the first two writes give EINTR and the third
        // ENOSPC.
        if (interruptions_ > 0) {
            --interruptions_;
            errno = EINTR;
            return -1;
        }
        // Copied so that the lock can end with this block: enter takes the same mutex itself.
        limit = writeLimit_;
    }
    if (const int error = enter(FileStep::Write)) {
        errno = error;
        return -1;
    }
    // The caller sees a short write and has to send the rest itself: with a limit of 4, ten bytes
    // take calls of 4, 4 and 2.
    return next_.write(fd, data, limit != 0 && size > limit ? limit : size);
}

int FaultInjectingFileSystem::fsync(int fd) {
    if (const int error = enter(FileStep::Fsync)) {
        errno = error;
        return -1;
    }
    return next_.fsync(fd);
}

int FaultInjectingFileSystem::close(int fd) {
    const int error = enter(FileStep::Close);
    const int result = next_.close(fd);
    // errno is set after the real close, which could otherwise overwrite the injected error.
    if (error) {
        errno = error;
        return -1;
    }
    return result;
}

int FaultInjectingFileSystem::link(const std::string& from, const std::string& to) {
    if (const int error = enter(FileStep::Link)) {
        errno = error;
        return -1;
    }
    return next_.link(from, to);
}

int FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
    if (const int error = enter(FileStep::Rename)) {
        errno = error;
        return -1;
    }
    return next_.rename(from, to);
}

int FaultInjectingFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
    if (const int error = enter(FileStep::RenameNoReplace)) {
        errno = error;
        return -1;
    }
    return next_.renameNoReplace(from, to);
}

int FaultInjectingFileSystem::unlink(const std::string& path) {
    if (const int error = enter(FileStep::Unlink)) {
        errno = error;
        return -1;
    }
    return next_.unlink(path);
}

int FaultInjectingFileSystem::fsyncFolder(const std::string& folder) {
    if (const int error = enter(FileStep::FsyncFolder)) {
        errno = error;
        return -1;
    }
    return next_.fsyncFolder(folder);
}

int FaultInjectingFileSystem::readFile(const std::string& path, std::string* text, size_t limit) {
    // readFile reports by its return value, so the injected error is returned as it is, with errno
    // and text left alone.
    if (const int error = enter(FileStep::ReadFile)) return error;
    return next_.readFile(path, text, limit);
}

int FaultInjectingFileSystem::status(const std::string& path, struct stat* out) {
    if (const int error = enter(FileStep::Status)) {
        errno = error;
        return -1;
    }
    return next_.status(path, out);
}

int FaultInjectingFileSystem::chmod(const std::string& path, mode_t mode) {
    if (const int error = enter(FileStep::Chmod)) {
        errno = error;
        return -1;
    }
    return next_.chmod(path, mode);
}
