// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PVelkorKoekError.h"

// Turns each change reported by the error table into raised change flags.
PVelkorKoekError::PVelkorKoekError(Application* owner, int32_t paramId) : Param(owner, paramId, TypeErrorList) {
    stored.store(0);
    loadable.store(0);
    addTemplate("");
    table_.setChangeCallback([this] { raiseChangeFlags(); });
}

PVelkorKoekError::~PVelkorKoekError() {
    // The callback captures this, so it is dropped before destruction goes on.
    table_.setChangeCallback({});
}
