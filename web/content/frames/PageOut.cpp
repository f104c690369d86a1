// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/PageOut.h"

#include <cstdarg>
#include <cstdio>

namespace web::frames {

void PageOut::print(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length <= 0) return;
    put(std::string_view(text, static_cast<std::size_t>(length) < sizeof text ? length : sizeof text - 1));
}

}  // namespace web::frames
