// SPDX-License-Identifier: GPL-3.0-or-later
// What the layers below the controller may ask of it. The controller registers
// itself through the configuration, so those layers never link against it.
#pragma once

class ControllerLink {
public:
    // The sound-card stream has given up: clears the controller's running flag
    // and, when it was set, wakes the controller thread once so it ends.
    // For tests: a stream gives up only when a test set its exitOnFailure.
    virtual void releaseAfterSoundcardFailure() noexcept = 0;

protected:
    ControllerLink() = default;
    ~ControllerLink() = default;
    ControllerLink(const ControllerLink&) = default;
    ControllerLink& operator=(const ControllerLink&) = default;
};
