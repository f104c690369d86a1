// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled, never run, by tests/params/compile/StoredHandlerLocks.cmake with
// clang's lock checks as errors, once for each CASE: a handler stored in a
// lock wrapper may require what the wrapper's call requires and nothing more.
#include "params/SettingsLock.h"
#include "platform/Mutex.h"
#include "web/server/HttpRouter.h"

Mutex other;

void callUnderBothLocks() REQUIRES(web::serverLock, settingsLock()) {
#if CASE == 1  // the settings lock, in SettingsLocked: builds
    SettingsLocked<void(int)> handler([](int) REQUIRES(settingsLock()) {});
#elif CASE == 2  // the route locks, in RouteLocked: builds
    web::RouteLocked<void(int)> handler([](int) REQUIRES(web::serverLock, settingsLock()) {});
#elif CASE == 3  // another lock, in SettingsLocked: refused
    SettingsLocked<void(int)> handler([](int) REQUIRES(other) {});
#elif CASE == 4  // the server lock too, in SettingsLocked: refused
    SettingsLocked<void(int)> handler([](int) REQUIRES(web::serverLock, settingsLock()) {});
#elif CASE == 5  // another lock, in RouteLocked: refused
    web::RouteLocked<void(int)> handler([](int) REQUIRES(other) {});
#endif
    handler(1);
}
