// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Version and build strings, inline so that including files share them.
inline constexpr const char* kTessarelVersion = "4.0.1";
inline constexpr const char* kTessarelBuild = "b80e6f37";
