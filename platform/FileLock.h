// SPDX-License-Identifier: GPL-3.0-or-later
// An exclusive advisory lock on a file (flock), held until the object goes or
// the process ends, however it ends.
#pragma once

#include <string>

namespace platform {

class ExclusiveFileLock {
public:
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Opens path (created with mode 0600 when missing) and takes the lock
    // without waiting. Returns 0; EWOULDBLOCK when another open of the file
    // holds it; or the errno value of the open or lock that failed.
    int acquire(const std::string& path);
    // The same on a folder itself (never through a link): needs no file in it.
    int acquireFolder(const std::string& folder);
    bool held() const noexcept { return fd_ >= 0; }

private:
    int lockOpened(int fd);  // takes over fd, which may be -1 with errno set

    int fd_ = -1;
};

}  // namespace platform
