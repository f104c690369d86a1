// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/EmbeddedFiles.h"

#include <cstring>

#include "web/server/Reply.h"

namespace web {

const char kEmbeddedNotFoundReply[] =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Velkor Tessarel Encoder binary!";

long EmbeddedFileTable::find(const char* name) const noexcept {
    // A linear scan: the tables hold a few dozen names.
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(names[i], name) == 0) return static_cast<long>(i);
    }
    return -1;
}

int serveEmbeddedFile(const EmbeddedFileTable& table, Reply& reply, const char* name,
                      const char* contentType) noexcept {
    // Exact names only: a name too long for any entry is not cut to fit one.
    const long at = std::strlen(name) > kMaxEmbeddedNameChars ? -1 : table.find(name);
    if (at < 0) return reply.write(kEmbeddedNotFoundReply);
    sendHttpOkHeader(reply, contentType, true);
    return reply.write(table.block + table.offsets[at], table.sizes[at]);
}

void serveEmbeddedImage(const EmbeddedFileTable& table, Reply& reply, const char* name) noexcept {
    const long at = table.find(name);
    if (at >= 0) reply.write(table.block + table.offsets[at], table.sizes[at]);
}

const char* contentTypeForName(const char* name) noexcept {
    struct Row {
        const char* extension;  // without the dot
        const char* type;
    };
    // Tried in this order; ".woff" is tested before ".woff2" but cannot match it.
    static constexpr Row kRows[] = {
        {"html", "text/html; charset=UTF-8"},
        {"js", "application/javascript; charset=UTF-8"},
        {"less", "text/css; charset=UTF-8"},
        {"css", "text/css"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"json", "application/json"},
        {"woff", "application/font-woff"},
        {"ttf", "application/octet-stream"},
        {"eot", "application/vnd.ms-fontobject"},
        {"map", "application/x-navimap"},
        {"woff2", "application/font-woff2"},
    };
    const std::size_t n = std::strlen(name);
    for (const Row& row : kRows) {
        const std::size_t k = std::strlen(row.extension);
        if (n > k + 1 && name[n - k - 1] == '.' && std::memcmp(name + n - k, row.extension, k) == 0) return row.type;
    }
    return "";
}

}  // namespace web
