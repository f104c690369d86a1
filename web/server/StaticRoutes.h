// SPDX-License-Identifier: GPL-3.0-or-later
// The routes that serve files: the splash page, the legacy and front-end
// tables, and the two disk folders ("/html/" and the development images),
// which never reach outside their roots.
// Served by a request worker under no lock.
#pragma once

#include "web/content/FixedReplies.h"
#include "web/server/EmbeddedFiles.h"

namespace web {

// What the caller still owes the client after a route returned.
enum class StaticReply {
    Sent,          // the reply is complete (or the route chose to send nothing)
    PageNotFound,  // nothing was sent: the caller sends its 404 "Page not found"
};

extern const char kHtmlNotFoundReply[];  // "...inside Velkor Tessarel Encoder subdirectory!"

// The build's development image folder (CMake cache variable
// TESSAREL_DEV_IMAGE_DIR); empty means there is none.
const char* defaultDevImageDir() noexcept;

// A name that may be joined to a root: no leading "/", no empty or ".."
// segment, no "\" and no control byte.
bool isSafeRelativeName(const char* name) noexcept;

enum class DiskOpen { Opened, Missing, Refused };
// Opens root + "/" + name read-only when the name is safe, the path fits
// PATH_MAX, its real path lies under the root's real path and it is a regular
// file. `fd` is set only for Opened; the caller closes it. A missing root
// makes every name missing.
DiskOpen openUnderRoot(const char* root, const char* name, int& fd) noexcept;

// "/empty/...": the black splash page, not cacheable.
void serveSplashPage(Reply& reply) noexcept;

// "/image/<name>" and "/files/<name>": a header chosen by the path's last
// byte (or none), then the legacy file's bytes; PageNotFound for a name not in the table.
StaticReply serveLegacyFile(const EmbeddedFileTable& legacy, Reply& reply, const char* path) noexcept;

// "/velkorimages/<name>": the "image/png" header and the file from `folder`;
// the header alone when the file is missing or there is no folder.
StaticReply serveDevelopmentImage(const char* folder, Reply& reply, const char* path) noexcept;

// The end of the chain: "/html/<name>" from the `html` table, or from the
// folder `htmlRoot` when it is not empty (a test's or a developer's folder);
// any other "/..." from the front-end table. `path` lies in the worker's
// receive buffer starting at `receiveBuffer`; "index.html" may be appended to
// it in place.
StaticReply serveFileRoute(const EmbeddedFileTable& front, const EmbeddedFileTable& html, const char* htmlRoot,
                           Reply& reply, char* path, const char* receiveBuffer) noexcept;

}  // namespace web
