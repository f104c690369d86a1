// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzzers of the file routes serve: a small embedded table, and
// text files written into a private temporary folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/Files.h"
#include "web/server/EmbeddedFiles.h"

namespace fuzz {

inline const char* const kFileNames[] = {"a.json", "css/s.css", "index.html"};
inline const uint32_t kFileOffsets[] = {0, 2, 4};
inline const uint32_t kFileSizes[] = {2, 2, 2};
inline const uint8_t kFileBlock[] = {'{', '}', 'p', '{', '<', '>'};
inline const web::EmbeddedFileTable kFileTable{3, kFileNames, kFileOffsets, kFileSizes, kFileBlock};

inline void writeText(const std::string& path, const char* text) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

}  // namespace fuzz
