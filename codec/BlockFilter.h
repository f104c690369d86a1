// SPDX-License-Identifier: GPL-3.0-or-later
// The adaptive block pre-filter of channels 0 and 1: a smoother that the
// encoder runs over its input before coding. A receiver does not repeat it.
#pragma once

#include <cstdint>

// State of the adaptive block pre-filter of channels 0 and 1.
struct BlockFilterState {
    float smoothed;
    float highEnvelope;
    float bandEnvelope;
    double bandInput[4];   // V1..V4
    double bandOutput[4];  // Y1..Y4
    double highInput;
    double highOutput;
};

// The smoother coefficient G of the block pre-filter for a control value t.
float smootherGain(float t) noexcept;

// Brings NaN or runaway filter state back: |v| >= 4e27 or NaN to 0,
// (-4e27, -3.9e27) to -3.9e27.
void guardFilterState(BlockFilterState& state) noexcept;

// The adaptive block pre-filter of channels 0 and 1, in place.
void filterEncoderBlock(BlockFilterState& state, float* samples, uint32_t count) noexcept;
