// SPDX-License-Identifier: GPL-3.0-or-later
// The demodulator's stages one by one, for the tests; the program only uses
// MPXD's own operations.
#pragma once

#include <cstdint>

#include "demod/MPXD.h"

// Builds band for rate (c = rate / 4096 Hz a bin); a band already built for
// rate stays as it is. The caller has checked that the band fits the rate.
void buildBandMask(BandMask& band, uint32_t rate);
// Returns a band to its unbuilt state: it then masks every spectrum to zero.
void clearBandMask(BandMask& band);
// Masks a CCS spectrum of 4096 points in place; floats 4097 on are never
// touched.
void applyBandMask(float* spectrum, const BandMask& band) noexcept;
// 1 / (2 sin(2 pi 19000 / rate)), in single precision.
float pilotQuadratureGainFor(uint32_t rate) noexcept;
// The four carriers at a phase in cycles, by interpolation in the tables.
struct Carriers {
    float sin2, sin3, cos2, cos3;
};
Carriers carriersAt(const MPXD& d, float phaseCycles) noexcept;

struct MPXDStages {
    static void runDemodulatorCore(MPXD& d) { d.runDemodulatorCore(); }
    // Analysis and band extraction only: mono in blockBuffer0, the pilot band
    // overlap-added into its ring.
    static void analyseAndExtract(MPXD& d) {
        d.analyse();
        d.extractAudioAndPilot();
    }
    // Reads 3072 pilot samples from the pilot ring into blockBuffer2.
    static void readBackPilot(MPXD& d) { d.readBackPilot(); }
    // Runs the loop over blockBuffer2[0..3072) as pilot-band samples.
    static void runPilotLoop(MPXD& d) { d.runPilotLoop(); }
    static void synthesiseCarriers(MPXD& d) { d.synthesiseCarriers(); }
    static void decideRdsAndMatrix(MPXD& d) { d.decideRdsAndMatrix(); }
    static void overlapAddOutputs(MPXD& d) { d.overlapAddOutputs(); }
};
