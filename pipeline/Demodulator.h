// SPDX-License-Identifier: GPL-3.0-or-later
// What the demodulating audio source needs of the composite demodulator: an
// input ring that the audio callback fills without a lock, one demodulation
// step per 4096 waiting samples, and the pilot estimates the reset data
// carries. The audio source serialises setSampleRate, resetDemodulator and
// demodulateBlock on its demodulator thread; only the input ring's writing
// side runs on the callback.
#pragma once

#include <cstdint>

#include "core/MpxFrame.h"
#include "pipeline/RingBuffer.h"

class Demodulator {
public:
    static constexpr uint32_t kInputCapacity = 192000;
    static constexpr uint32_t kWindowSize = 4096;  // samples per demodulation step
    static constexpr uint32_t kMaxFrames = 3072;   // the window's hop: frames per step at most

    using InputRing = RingBuffer<float, kInputCapacity>;

    virtual ~Demodulator() = default;

    // Rebuilds the band tables when the rate differs from the last one.
    virtual void setSampleRate(uint32_t rate) = 0;
    // Logs "Demodulator reset" and empties the output rings; the input ring
    // keeps its samples.
    virtual void resetDemodulator() = 0;
    // One step when at least kWindowSize samples wait in the input ring:
    // returns the frames written to frames (0 to maximum, maximum <= kMaxFrames).
    virtual uint32_t demodulateBlock(MpxFrame* frames, uint32_t maximum) = 0;

    // The ring named "MPXD.inputBuffer".
    virtual InputRing& inputBuffer() = 0;
    // Mean square of the pilot component (0.00405 before the first step).
    virtual float pilotPower() const = 0;
    virtual bool rdsQuadratureFlag() const = 0;
};
