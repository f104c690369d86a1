// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/soundcard/support/MinimalController.h"

#include "soundcard/ControllerLink.h"

// Posts the event only when this call turns running from true to false, so repeats post nothing.
void releaseControllerAfterSoundcardFailure(TessarelStandaloneController& controller) noexcept {
    if (controller.running.exchange(false)) controller.event.post(1);
}
