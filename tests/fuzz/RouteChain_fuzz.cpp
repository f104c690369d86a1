// SPDX-License-Identifier: GPL-3.0-or-later
// The route chain over arbitrary path texts: the route choice and its locks,
// the numbers the leaves read, and every file and log leaf writing into a
// socket pair whose other end is read back. A reply is one of the forms the
// leaves know, never anything from outside their folders.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/fuzz/FileFixture.h"
#include "web/server/EmbeddedFiles.h"
#include "web/server/WebSocketFrames.h"
#include "web/server/LogPages.h"
#include "web/server/RequestIntake.h"
#include "web/server/Routes.h"
#include "web/server/StaticRoutes.h"

namespace web {
// The harness serves its own tables; the program's stay empty.
const EmbeddedFileTable frontFileTable{0, nullptr, nullptr, nullptr, nullptr};
const EmbeddedFileTable legacyFileTable{0, nullptr, nullptr, nullptr, nullptr};
}  // namespace web

namespace {

using fuzz::kFileTable;
using fuzz::writeText;
const char kCanary[] = "CANARY-outside-the-roots";

// root/ holds html/a.json, logs/tessarel.log and links out; the canary lies beside.
struct Folders {
    testsupport::TempFolder folder{"tessarel-routefuzz"};
    std::string base = folder.path(), html = base + "/html", logs = base + "/logs";
    Folders() {
        mkdir(html.c_str(), 0700);
        mkdir(logs.c_str(), 0700);
        writeText(html + "/a.json", "{}");
        writeText(logs + "/tessarel.log", "12:00:00.000 [warning] <b>\n");
        writeText(base + "/outside.json", kCanary);
        writeText(base + "/outside.log", kCanary);
        symlink("../outside.json", (html + "/out.json").c_str());
        symlink("../outside.log", (logs + "/out.log").c_str());
    }
};

// A socket pair; what one call wrote is read back from the other end.
struct MemorySocket {
    int ends[2] = {-1, -1};
    MemorySocket() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        int size = 1 << 20;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
    }
    std::string take() const {
        std::string out;
        char block[4096];
        ssize_t n;
        while ((n = recv(ends[1], block, sizeof block, 0)) > 0) out.append(block, static_cast<std::size_t>(n));
        return out;
    }
};

// The strict reading worked out apart: an optional '-', one digit or more and
// nothing else, within 32 bits; anything else is none.
bool referenceNumber(const std::string& text, int* value) {
    std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    for (std::size_t i = digits; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long long n = 0;
    for (std::size_t i = digits; i < text.size(); ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > 1LL + INT_MAX) return false;
    }
    if (digits) n = -n;
    if (n < INT_MIN || n > INT_MAX) return false;
    *value = static_cast<int>(n);
    return true;
}

// The reader and the reference agree on the text before the first of stops.
void checkNumber(const std::string& text) {
    int expected = 0;
    const bool number = referenceNumber(text, &expected);
    const web::RequestNumber read = web::readRequestNumber(text);
    if (read.value.has_value() != number || (number && *read.value != expected)) abort();
    if (!number && !read.fault) abort();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Every reply a file or log leaf may send begins with one of these, or is empty.
bool knownReply(const std::string& reply) {
    return reply.empty() || startsWith(reply, "HTTP/1.0 200 OK\r\n") || reply == web::kForbiddenReply ||
           reply == web::kHtmlNotFoundReply || reply == web::kEmbeddedNotFoundReply ||
           reply == "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Folders folders;
    static MemorySocket socket;
    static std::unique_ptr<char[]> buffer(new char[web::kReceiveBufferSize]);
    static web::OutputBuffer out;
    if (size + 16 > web::kReceiveBufferSize) return 0;
    const std::string path(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    const web::Route route = web::chooseRoute(path.c_str());
    if ((route == web::Route::NotFound) != (path.empty() || path[0] != '/')) abort();
    checkNumber(path);
    for (char mark : {'?', ','}) {
        const std::size_t at = path.find(mark);
        const std::string after = at == std::string::npos ? "" : path.substr(at + 1);
        const std::string text = after.substr(0, after.find('?'));
        const web::RequestNumber read = web::readNumberAfter(path.c_str(), mark, "?");
        int expected = 0;
        const bool number = at == std::string::npos || referenceNumber(text, &expected);
        if (read.value.has_value() != number || (number && *read.value != expected)) abort();
    }

    web::Reply s = web::Reply::streamed(socket.ends[0], out, false);
    switch (route) {
        case web::Route::File:
            std::memcpy(buffer.get(), path.c_str(), path.size() + 1);
            web::serveFileRoute(kFileTable, kFileTable, folders.html.c_str(), s, buffer.get(), buffer.get());
            break;
        case web::Route::LegacyFile: web::serveLegacyFile(kFileTable, s, path.c_str()); break;
        case web::Route::DevelopmentImage: web::serveDevelopmentImage(folders.html.c_str(), s, path.c_str()); break;
        case web::Route::LogPage:
            web::writeLogFilePage(s, folders.logs, path.c_str() + 5, [] {});
            break;
        default: return 0;
    }
    const std::string reply = socket.take();
    // A legacy file whose name ends in no known letter comes as its bytes alone.
    const long legacy = route == web::Route::LegacyFile ? kFileTable.find(path.c_str() + 7) : -1;
    const bool rawFile =
        legacy >= 0 && reply == std::string(reinterpret_cast<const char*>(fuzz::kFileBlock) + fuzz::kFileOffsets[legacy],
                                            fuzz::kFileSizes[legacy]);
    if (!knownReply(reply) && !rawFile) abort();
    // A missing file's line names the path asked for, which may carry any text.
    if (reply.find(kCanary) != std::string::npos && path.find(kCanary) == std::string::npos) abort();
    return 0;
}
