// SPDX-License-Identifier: GPL-3.0-or-later
// How many file descriptors the test process holds open: the count that shows
// a leaked socket or file.
#pragma once

#include <dirent.h>

namespace testsupport {

// -1 when /proc/self/fd cannot be read.
inline int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own
}

}  // namespace testsupport
