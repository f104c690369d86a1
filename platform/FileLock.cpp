// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

int ExclusiveFileLock::acquire(const std::string& path) {
    if (fd_ >= 0) return 0;
    // Close-on-exec: a child we start must not keep the lock after we end.
    return lockOpened(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

int ExclusiveFileLock::acquireFolder(const std::string& folder) {
    if (fd_ >= 0) return 0;
    return lockOpened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

int ExclusiveFileLock::lockOpened(int fd) {
    if (fd < 0) return errno;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno == EAGAIN ? EWOULDBLOCK : errno;
        ::close(fd);
        return error;
    }
    fd_ = fd;
    return 0;
}

}  // namespace platform
