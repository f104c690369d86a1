// SPDX-License-Identifier: GPL-3.0-or-later
// The settings lock: held by the web server after its server lock around
// every routed request that reads or changes parameters, and around its
// saves of the settings; work that changes parameters off the request cycle
// (the password's key derivation) takes it too. Taken with a time limit.
#pragma once

#include "core/BoundedLock.h"

BoundedLock& settingsLock();
