// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's locks: the shared bounded lock, and the settings lock that
// the server takes around routed requests and its saves.
#pragma once

#include "core/BoundedLock.h"

namespace web {

using ::BoundedLock;
using ::BoundedLockHold;

// Taken after the server lock around every routed request, and around every
// save of the settings by the web server.
BoundedLock& globalSettingsMutex();

}  // namespace web
