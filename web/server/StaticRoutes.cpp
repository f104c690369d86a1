// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/StaticRoutes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/server/Reply.h"

#ifndef TESSAREL_DEV_IMAGE_DIR
#define TESSAREL_DEV_IMAGE_DIR ""
#endif

namespace web {

// A complete reply, status line and head included, so it is written on its own, never after
// sendHttpOkHeader.
const char kHtmlNotFoundReply[] =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Velkor Tessarel Encoder subdirectory!";

namespace {

constexpr char kHtmlType[] = "text/html; charset=UTF-8";
// A default document is appended only to names ending this close to the buffer's start.
constexpr long kDefaultDocumentLimit = 8160;
constexpr std::size_t kCopyBlock = 1024;

bool startsWith(const char* text, const char* prefix) noexcept {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies the file in blocks until its end, a read error or a failed send.
void copyFile(int fd, Reply& reply) noexcept {
    // One block on the worker's stack serves a file of whatever size, so a large file never has to
    // fit in memory.
    char block[kCopyBlock];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error end the body alike: the 200 head went out before the copy,
        // so no error status can follow.
        if (n <= 0) return;
        // A negative result means the reply was cut or is full, and reading on would be wasted
        // work.
        if (reply.write(block, static_cast<std::size_t>(n)) < 0) return;
    }
}

}  // namespace

const char* defaultDevImageDir() noexcept { return TESSAREL_DEV_IMAGE_DIR; }

// Walks the name once, closing a segment at each '/' and at the final zero, so the last segment
// gets the same tests as the others. "a/../b" fails at its second segment; "a..b" passes, as only
// a segment of exactly two dots is refused.
bool isSafeRelativeName(const char* name) noexcept {
    const char* segment = name;
    for (const char* p = name;; ++p) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken for control bytes
        // below 0x20.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == 0) {
            const std::size_t length = static_cast<std::size_t>(p - segment);
            if (length == 0) return false;  // leading "/", "//", trailing "/" or empty name
            if (length == 2 && segment[0] == '.' && segment[1] == '.') return false;
            if (c == 0) return true;
            segment = p + 1;
        } else if (c == '\\' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
}

// The text of the name is tested first, then root and path are resolved and compared, and the
// resolved path is what gets opened. Refused and Missing are kept apart because
// serveDevelopmentImage answers them differently.
DiskOpen openUnderRoot(const char* root, const char* name, int& fd) noexcept {
    if (!isSafeRelativeName(name)) return DiskOpen::Refused;
    const std::size_t rootLength = std::strlen(root);
    const std::size_t nameLength = std::strlen(name);
    // Refused rather than cut: a cut path would name another file.
    if (rootLength + 1 + nameLength >= PATH_MAX) return DiskOpen::Refused;
    // Without this stop the joined path would be "/" + name, counted from the top of the file
    // system.
    if (rootLength == 0) return DiskOpen::Missing;
    char path[PATH_MAX];
    std::memcpy(path, root, rootLength);
    path[rootLength] = '/';
    std::memcpy(path + rootLength + 1, name, nameLength + 1);

    // The root is resolved too: if it is itself reached through a link, the real path of a file in
    // it would not begin with the root as given.
    char rootReal[PATH_MAX];
    char real[PATH_MAX];
    if (!::realpath(root, rootReal)) return DiskOpen::Missing;
    if (!::realpath(path, real)) return errno == ENAMETOOLONG ? DiskOpen::Refused : DiskOpen::Missing;
    // Symbolic links inside the root may point anywhere else inside it, never out.
    const std::size_t realRootLength = std::strlen(rootReal);
    // A root of "/" already ends in the slash, so one further byte is enough. For other roots the
    // byte after the prefix must be '/': with root "/srv/html" (9 bytes), "/srv/html2/a" matches
    // the prefix but has '2' at index 9 and is refused.
    const bool under = realRootLength == 1 ? real[1] != 0
                                           : std::strncmp(real, rootReal, realRootLength) == 0 &&
                                                 real[realRootLength] == '/';
    if (!under) return DiskOpen::Refused;
    // A link put in place after the check is not followed; a named pipe or a
    // device does not block the opening, and is then refused as not a file.
    const int opened = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (opened < 0) return errno == ELOOP ? DiskOpen::Refused : DiskOpen::Missing;
    struct stat st {};
    // A directory can be opened read-only as well; it is turned away here, and the descriptor is
    // closed because the caller gets none.
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(opened);
        return DiskOpen::Missing;
    }
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    fd = opened;
    return DiskOpen::Opened;
}

void serveSplashPage(Reply& reply) noexcept {
    sendHttpOkHeader(reply, kHtmlType, false);
    reply.write("<html><body bgcolor=#000000>");
    reply.write("<table cellpadding=0 cellspacing=0 border=0 width=100% height=100%><tr valign=middle>"
                "<td align=center><img src=\"/image/harmovane.png\" width=\"75%\"></td></tr></table>");
    reply.write("</body></html>");
}

StaticReply serveLegacyFile(const EmbeddedFileTable& legacy, Reply& reply, const char* path) noexcept {
    constexpr std::size_t kPrefix = 7;  // "/image/" or "/files/"
    const std::size_t length = std::strlen(path);
    // The length is tested first so that path + kPrefix stays inside the string. The table is
    // asked before the head goes out, while the caller can still send its 404.
    if (length <= kPrefix || legacy.find(path + kPrefix) < 0) return StaticReply::PageNotFound;
    const char* type = "application/octet-stream";
    // The last byte alone picks the type: "logo.png" ends in 'g' and goes out as image/png.
    switch (path[length - 1]) {
        case 'g': type = "image/png"; break;
        case 'f': type = "image/gif"; break;
        case 's': type = "application/javascript; charset=UTF-8"; break;
        case 'l': type = kHtmlType; break;
        case 'o': type = "image/x-icon"; break;
        default: break;
    }
    sendHttpOkHeader(reply, type, true);
    serveEmbeddedImage(legacy, reply, path + kPrefix);
    return StaticReply::Sent;
}

StaticReply serveDevelopmentImage(const char* folder, Reply& reply, const char* path) noexcept {
    constexpr std::size_t kPrefix = 14;  // "/velkorimages/"
    if (std::strlen(path) <= kPrefix) return StaticReply::PageNotFound;
    int fd = -1;
    const DiskOpen opened = openUnderRoot(folder, path + kPrefix, fd);
    // Nothing has been written yet, so the caller's 404 can still be the whole reply.
    if (opened == DiskOpen::Refused) return StaticReply::PageNotFound;
    sendHttpOkHeader(reply, "image/png", true);
    if (opened == DiskOpen::Opened) {
        copyFile(fd, reply);
        ::close(fd);
    }
    return StaticReply::Sent;
}

StaticReply serveFileRoute(const EmbeddedFileTable& front, const EmbeddedFileTable& html, const char* htmlRoot,
                           Reply& reply, char* path, const char* receiveBuffer) noexcept {
    if (path[0] != '/') return StaticReply::PageNotFound;
    // Decides between the "/html/" branch and the front-end table; the name starts after 6 bytes
    // or after the single slash.
    const bool disk = startsWith(path, "/html/");
    char* name = path + (disk ? 6 : 1);
    char* end = name + std::strlen(name);
    // With the limit, the 11 bytes of "index.html" and its zero end at offset 8169 at the latest.
    // Past it the name stays as it is, and under "/html/" an empty name or trailing slash is then
    // answered as not found.
    if ((end == name || end[-1] == '/') && end - receiveBuffer < kDefaultDocumentLimit) {
        // Overwrites the path's terminator and the bytes behind it in the receive buffer; `name`
        // sees the longer text. "/html/" becomes "/html/index.html".
        std::memcpy(end, "index.html", sizeof "index.html");
    }
    if (disk) {
        int fd = -1;
        // Refused names are answered as missing ones, before the type test.
        if (!isSafeRelativeName(name)) {
            reply.write(kHtmlNotFoundReply);
            return StaticReply::Sent;
        }
        const char* type = contentTypeForName(name);
        if (!*type) {
            reply.write(kForbiddenReply);
            return StaticReply::Sent;
        }
        if (!*htmlRoot) {
            // The length is tested before the table is searched, so an overlong name never reaches
            // find.
            if (std::strlen(name) > kMaxEmbeddedNameChars || html.find(name) < 0) {
                reply.write(kHtmlNotFoundReply);
            } else {
                serveEmbeddedFile(html, reply, name, type);
            }
            return StaticReply::Sent;
        }
        // Refused and Missing get the same answer, so the client cannot tell a blocked path from
        // an absent file.
        if (openUnderRoot(htmlRoot, name, fd) != DiskOpen::Opened) {
            reply.write(kHtmlNotFoundReply);
            return StaticReply::Sent;
        }
        // Sent only once the file is open, since a 404 could not follow this head.
        sendHttpOkHeader(reply, type, true);
        copyFile(fd, reply);
        ::close(fd);
        return StaticReply::Sent;
    }
    const char* type = contentTypeForName(name);
    const char* lookup = name;
    if (!*type) {
        // A dot anywhere in the name marks it as a file request, which is forbidden without a
        // known type; only dotless names fall through to the start page.
        if (std::strchr(name, '.')) {
            reply.write(kForbiddenReply);
            return StaticReply::Sent;
        }
        // The front end's own page addresses ("/stream") load its start page.
        lookup = "index.html";
        type = kHtmlType;
    }
    serveEmbeddedFile(front, reply, lookup, type);
    return StaticReply::Sent;
}

}  // namespace web
