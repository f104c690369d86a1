// SPDX-License-Identifier: GPL-3.0-or-later
// The GPS pulse synchronisation as the per-block step drives it: started on
// the first block with GPS on, stopped on the first with GPS off, restarted
// when the settings ask for it, and run once per block for a time stamp.
#pragma once

#include <cstdint>

class PulseSynchroniser {
public:
    virtual ~PulseSynchroniser() = default;

    virtual void startPulseSync() = 0;
    // Back to the start values; the reader keeps running.
    virtual void resetPulseSync() = 0;
    // Stops and joins the reader.
    virtual void stopPulseSync() = 0;
    virtual bool isStarted() const = 0;
    // frames: the block's input frames; measuredRate: the averaged input rate,
    // 0.0 while not measured. Returns true when a GPS second starts in this
    // block, with position (input frames into the block) and code (second of
    // the day) written.
    virtual bool runPulseSync(uint32_t frames, double measuredRate, float& position, int32_t& code) = 0;
};
