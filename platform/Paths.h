// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace platform {

// Creates folder and any missing parents with mode 0700. Returns false with errno set.
bool makePrivateFolders(const std::string& folder);

}  // namespace platform
