// SPDX-License-Identifier: GPL-3.0-or-later
// One demodulated sample of the composite signal, as the demodulator hands it
// to the encode thread.
#pragma once

struct MpxFrame {
    float left = 0.0f;
    float right = 0.0f;
    float quadrature = 0.0f;  // the 38 kHz component in quadrature with the stereo subcarrier
    float pilotPhase = 0.0f;  // cycles, [0, 1)
    float rds = 0.0f;         // the RDS band, in baseband
    float raw = 1.0f;         // the composite signal itself
};

static_assert(sizeof(MpxFrame) == 6 * sizeof(float), "frames are six packed floats");
