// SPDX-License-Identifier: GPL-3.0-or-later
// Stands in for the controller the sound-card stream reaches when it gives up:
// counts the requests to release it.
#pragma once

#include <atomic>

#include "core/ControllerLink.h"

class RecordingController final : public ControllerLink {
public:
    void releaseAfterSoundcardFailure() noexcept override { releases.fetch_add(1); }
    std::atomic<int> releases{0};
};
