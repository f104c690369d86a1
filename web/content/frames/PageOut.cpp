// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/PageOut.h"

#include <cstdarg>

#include "core/BoundedFormat.h"

namespace web::frames {

// Formats a short fragment on the stack and hands it to put, so formatted and plain pieces share
// one block and keep their order.
void PageOut::print(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = formatBounded(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length > 0) put(std::string_view(text, length));
}

}  // namespace web::frames
