// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace platform {

// The system's text for an errno value, thread-safe.
std::string errorText(int code);

// text without the line ends that some systems' texts carry; null gives "".
std::string withoutLineEnd(const char* text);

}  // namespace platform
