// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a line that can repeat per block or per datagram through its
// LogThrottle: the first at once, then at most one per spacing, carrying
// " (N more suppressed)" when lines were held back.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "core/LogThrottle.h"
#include "core/Logger.h"

// True when the line was written, so that a caller can post its status
// message along with it. Allocates nothing: the audio callback and the encode
// thread may call it.
template <typename... Args>
bool logLimited(TessarelLogger::Logger& logger, LogThrottle& throttle, int64_t nowNs, int level, const char* format,
                const Args&... args) noexcept {
    uint64_t more = 0;
    if (!throttle.take(nowNs, more)) return false;
    if (more == 0) {
        logger.log(level, format, args...);
        return true;
    }
    char text[TessarelLogger::kMaxTextChars];
    size_t length = 0;
    try {
        const auto result = fmt::format_to_n(text, sizeof text, fmt::runtime(format), args...);
        length = result.size < sizeof text ? result.size : sizeof text;
    } catch (...) {
        // Not a valid format: the text as it stands, like the logger does.
        for (; length < sizeof text && format[length] != '\0'; ++length) text[length] = format[length];
    }
    logger.log(level, "{} ({} more suppressed)", std::string_view(text, length), more);
    return true;
}
