// SPDX-License-Identifier: GPL-3.0-or-later
// The one thing the sound-card stream asks of the controller when it gives up.
#pragma once

class TessarelStandaloneController;

// Clears the controller's running flag (exchange) and, when it was set, posts the
// controller's counting event once. Defined beside the controller class.
void releaseControllerAfterSoundcardFailure(TessarelStandaloneController& controller) noexcept;
