// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace platform {

// The user's home: $HOME, else the password database's entry.
std::string homeFolder();

// ${XDG_CONFIG_HOME:-$HOME/.config}/tessarel, without a closing slash. A relative
// XDG_CONFIG_HOME is ignored, as the base-directory rules say.
std::string profileFolder();

// Creates folder and any missing parents with mode 0700. Returns false with errno set.
bool makePrivateFolders(const std::string& folder);

}  // namespace platform
