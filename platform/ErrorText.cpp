// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ErrorText.h"

#include <cstring>

namespace platform {

std::string errorText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    return withoutLineEnd(strerror_r(code, buffer, sizeof buffer));
}

std::string withoutLineEnd(const char* text) {
    std::string result = text ? text : "";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

}  // namespace platform
