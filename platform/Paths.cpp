// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

bool makePrivateFolders(const std::string& folder) {
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string path;
    path.reserve(folder.size());
    size_t pos = 0;
    while (pos <= folder.size()) {
        size_t slash = folder.find('/', pos);
        if (slash == std::string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        pos = slash + 1;
        if (path.empty() || path.back() == '/' || path == "." || path == "..") continue;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // The umask may have taken bits away; the folder is ours alone either way.
            ::chmod(path.c_str(), 0700);
            continue;
        }
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        errno = error == EEXIST ? ENOTDIR : error;
        return false;
    }
    return true;
}

}  // namespace platform
