// SPDX-License-Identifier: GPL-3.0-or-later
// The controller as far as the sound-card stream reaches it when it gives up:
// its running flag and its counting event.
#pragma once

#include <atomic>

#include "core/CountingEvent.h"

class TessarelStandaloneController {
public:
    std::atomic<bool> running{true};
    CountingEvent event;
};
