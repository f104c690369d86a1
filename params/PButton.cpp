// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PButton.h"

#include <utility>

// Runs a stored action on a press, provided the enabled and user-changeable flags are both set and
// the action is not empty.
PButton::PButton(Application* owner, int32_t paramId, ParamAction action)
    : Param(owner, paramId, TypeButton), action_(std::move(action)) {
    stored.store(0);
    loadable.store(0);
}

bool PButton::isEnabled() const {
    return enabled.load() && userChangeable.load();
}

void PButton::press() {
    if (isEnabled() && action_) action_(*this);
}
