// SPDX-License-Identifier: GPL-3.0-or-later
// The settings lock, one for the whole program: the parameters' values are
// read and changed under it. The web server holds it after its server lock
// around every routed request and around its saves of the settings; the
// start-up load, the tray's web settings and the password's key derivation
// take it too. Taken with a time limit, and before the tree's settings-file
// lock (ParamTree::settingsFileLock) wherever both are held.
#pragma once

#include "core/BoundedLock.h"

BoundedLock& settingsLock();
