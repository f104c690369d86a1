// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsLock.h"

// Builds the settings lock on the first call; later calls return the same object.
BoundedLock& settingsLock() {
    static BoundedLock lock(LockRank::Settings);
    return lock;
}
