// SPDX-License-Identifier: GPL-3.0-or-later
// The level of a sample history: the peak magnitude of a recent stretch
// of samples, for the remote-control API's level items and the meters.
#pragma once

#include "web/content/OldSamples.h"

// Single-precision natural logarithm, shared by every dB conversion of the
// displays so that they all agree.
float naturalLog(float x) noexcept;

// The largest magnitude among `window` samples that begin window x k + 256
// samples before the display position, k being the ring rate over the
// reference rate rounded to the nearest integer. In the ring's scale (32768
// is full scale), not limited. The buffer is held for `client` (0..30) during
// the call, so a growth adopted meanwhile cannot free it.
float capturePeak(OldSamples& ring, int window, float referenceRate, int client) noexcept;
