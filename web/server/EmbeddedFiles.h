// SPDX-License-Identifier: GPL-3.0-or-later
// Files carried inside the program (built by add_embedded_file_table) and
// the two ways of sending them: a front-end file with its header, and a
// legacy file's bytes alone after a header its caller chose.
// Served by a request worker under no lock: the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace web {

class Reply;

// Constant data: names in sorted byte order, each file's bytes at its offset
// in one block. Names are relative paths with "/" and compared byte for byte.
struct EmbeddedFileTable {
    std::size_t count;
    const char* const* names;
    const uint32_t* offsets;
    const uint32_t* sizes;
    const uint8_t* block;

    // The entry whose name equals `name` exactly, or -1.
    long find(const char* name) const noexcept;
};

// The program's tables: the front end (web/files/front), the legacy frames
// interface (web/files/legacy) and the pages under "/html/" (web/html).
extern const EmbeddedFileTable frontFileTable;
extern const EmbeddedFileTable legacyFileTable;
extern const EmbeddedFileTable htmlFileTable;

// The longest name a front-end request may carry; longer ones are not found.
constexpr std::size_t kMaxEmbeddedNameChars = 127;

extern const char kEmbeddedNotFoundReply[];  // "...inside Velkor Tessarel Encoder binary!"

// The cacheable "200 OK" header with `contentType` and the file, or the 404
// text. Returns what the last send returned.
int serveEmbeddedFile(const EmbeddedFileTable& table, Reply& reply, const char* name,
                      const char* contentType) noexcept;

// The file's bytes and nothing else; nothing at all for a name not in the table.
void serveEmbeddedImage(const EmbeddedFileTable& table, Reply& reply, const char* name) noexcept;

// The content type of the front-end and "/html/" routes by the name's
// extension (lower case, at least one character before the dot), or "" when
// no extension of the table matches.
const char* contentTypeForName(const char* name) noexcept;

}  // namespace web
