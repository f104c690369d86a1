// SPDX-License-Identifier: GPL-3.0-or-later
// An action button; it holds no value and is not stored.
#pragma once


#include "params/Param.h"

class PButton;
using ParamAction = SettingsLocked<void(PButton&)>;

class PButton : public Param {
public:
    // The caption comes as the one template "caption|", added by the declaration.
    PButton(Application* owner, int32_t id, ParamAction action);

    // A button works only while it is enabled and the user may change it.
    bool isEnabled() const override;
    // Runs the action when the button is enabled; otherwise does nothing. The
    // actions change parameters: under the settings lock.
    void press() REQUIRES(settingsLock());

private:
    ParamAction action_;
};
