// SPDX-License-Identifier: GPL-3.0-or-later
// libsodium must be initialised before its random numbers, hex helpers and
// password hashing are used; sodium_init may be called any number of times.
#pragma once

class TessarelInstanceConfig;

namespace TRP {

// Initialises libsodium. When it cannot be initialised nothing here can work
// safely: the critical line is logged and the process exits with code 1.
void requireSodium(TessarelInstanceConfig* config);

}  // namespace TRP
