// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace platform {

// The system's text for an errno value, thread-safe.
std::string errorText(int code);

}  // namespace platform
