// SPDX-License-Identifier: GPL-3.0-or-later
// The two-section tilt correction that the sound-card source runs on channel 0,
// as far as that source uses it.
#pragma once

#include <cstdint>

class Tilt {
public:
    float firstSetting = 5.0f;  // seconds
    float effectiveTimeConstant = 5.0f;
    float secondSetting = 5.0f;
    bool follow = true;  // the second section uses the first setting
    float factor = 1.0f;
    float sampleRate = 192000.0f;
    double states[8] = {};
    double a1 = 1.0, b1 = 0.0;
    double a2 = 0.0, b2 = 0.0;

    // Clamps the states, updates the effective time constant and recomputes both
    // sections' coefficient pairs.
    void configure() noexcept;
    void updateTimeConstant() noexcept;
    // One sample; NaN or beyond +-4e9 gives 0.0, a LastError entry and no state change.
    float process(float x) noexcept;
};
