// SPDX-License-Identifier: GPL-3.0-or-later
// The file routes' name handling over arbitrary names: the safety check, the
// content type, the exact table look-up, and the disk routes against a small
// root with a link leading out of it. Whatever a disk route opens must lie
// under the root's real path.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/fuzz/FileFixture.h"
#include "web/server/EmbeddedFiles.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/RequestIntake.h"
#include "web/server/StaticRoutes.h"

namespace {

using fuzz::kFileTable;
using fuzz::writeText;

// root/ holds a.json, sub/b.png and out.json -> ../outside.json.
struct Root {
    testsupport::TempFolder folder{"tessarel-fuzz"};
    std::string base = folder.path(), root = base + "/root";
    char real[PATH_MAX];
    Root() {
        mkdir(root.c_str(), 0700);
        mkdir((root + "/sub").c_str(), 0700);
        writeText(root + "/a.json", "{}");
        writeText(root + "/sub/b.png", "png");
        writeText(base + "/outside.json", "outside");
        symlink("../outside.json", (root + "/out.json").c_str());
        if (!realpath(root.c_str(), real)) abort();
    }
};

bool hasUnsafeSegment(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return true;
    if (name.find("//") != std::string::npos || name.find('\\') != std::string::npos) return true;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    const std::string wrapped = "/" + name + "/";
    return wrapped.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Root root;
    static std::unique_ptr<char[]> buffer(new char[web::kReceiveBufferSize]);
    if (size > 5000) return 0;
    const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    if (web::isSafeRelativeName(name.c_str()) == hasUnsafeSegment(name)) abort();
    const char* type = web::contentTypeForName(name.c_str());
    if (*type && name.find('.') == std::string::npos) abort();
    const long at = kFileTable.find(name.c_str());
    if (at >= 0 && name != fuzz::kFileNames[at]) abort();

    int fd = -1;
    if (web::openUnderRoot(root.root.c_str(), name.c_str(), fd) == web::DiskOpen::Opened) {
        char link[64];
        char opened[PATH_MAX + 1];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, opened, PATH_MAX);
        close(fd);
        if (n <= 0) abort();
        opened[n] = 0;
        const std::size_t rootLength = std::strlen(root.real);
        if (std::strncmp(opened, root.real, rootLength) != 0 || opened[rootLength] != '/') abort();
    }

    // The routes themselves, sending on no socket: every send fails at once.
    static web::OutputBuffer out;
    web::Reply nowhere = web::Reply::streamed(-1, out, false);
    for (const char* prefix : {"/", "/html/"}) {
        const std::string path = prefix + name;
        if (path.size() + 16 > web::kReceiveBufferSize) continue;
        std::memcpy(buffer.get(), path.c_str(), path.size() + 1);
        web::serveFileRoute(kFileTable, kFileTable, root.root.c_str(), nowhere, buffer.get(), buffer.get());
    }
    web::serveDevelopmentImage(root.root.c_str(), nowhere, ("/velkorimages/" + name).c_str());
    web::serveLegacyFile(kFileTable, nowhere, ("/image/" + name).c_str());
    return 0;
}
