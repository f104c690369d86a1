// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/InterfaceSampleHook.h"

void InterfaceSampleHook::process(const float* samples, int count) {
    OldSamples& ring = *ring_;
    // A block that meets an adoption under way is lost to the displays only.
    if (ring.beginSampleAccess() && count > 0) ring.writeBlock(samples, count);
    ring.endSampleAccess();
    if (ring.eventsEnabled) ring.signalClients();
    ring.installPreparedBuffer();
    ring.displayIndex.store(ring.writeIndex.load());
}
