// SPDX-License-Identifier: GPL-3.0-or-later
// RDS bit recovery: turns the RDS band of the demodulated frames into the
// 1187.5 bit/s RDS bits and writes, once per block, the payload's RDS field
// (bit count and flags, the bit clock's phase, the bits).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/LogThrottle.h"
#include "core/MpxFrame.h"
#include "platform/Clock.h"

class TessarelInstanceConfig;

class RdsEncoder {
public:
    static constexpr int kShapeSize = 4096;
    static constexpr int kHistory = 64;
    static constexpr int kMaxDecisions = 4096;
    // The longest field: 3 header bytes and kMaxDecisions / 2 bits.
    static constexpr uint32_t kFieldBytes = 3 + kMaxDecisions / 2 / 8;
    static constexpr float kPowerThreshold = 1.25e-5f;  // below it the band counts as silent

    // The clock spaces the repeated bits-shifted line.
    explicit RdsEncoder(TessarelInstanceConfig* config,
                        const platform::MonotonicClock& clock = platform::MonotonicClock::system());

    // Cycles of the bit clock per frame: bit rate / input rate. Set before every call.
    void setPhaseIncrement(float increment) noexcept { phaseIncrement_ = increment; }
    float bitRate() const noexcept { return bitRate_; }

    // Encode thread. Reads the RDS band of count frames and writes the RDS
    // field at out (at most kFieldBytes, 259); returns its length.
    int32_t encodeRds(const MpxFrame* frames, uint32_t count, uint8_t* out) noexcept;

    // Any thread. Asks for the decision state to be cleared (integrator,
    // previous shape value, decision count, odd-pairing counter, pair phase);
    // the next encodeRds does it before its first frame, so the clearing never
    // lands in the middle of a block. The clock, the power and the
    // correlation history run on.
    void resetDecisions() noexcept { resetRequested_.store(true); }

    // Smoothed mean square of the band, for the encode thread after a call.
    float power() const noexcept { return power_; }
    float clockPhase() const noexcept { return clockPhase_; }
    int32_t pairPhase() const noexcept { return pairPhase_; }
    int32_t decisionCount() const noexcept { return decisionCount_; }

private:
    void applyReset() noexcept;
    // Writes the field of the block's decisions; returns its length.
    int32_t finishBlock(uint8_t* out) noexcept;

    TessarelInstanceConfig* const config_;
    const platform::MonotonicClock* const clock_;
    const float bitRate_ = 1187.5f;
    float power_ = 0.0f;
    float shape_[kShapeSize + 2];
    float iAccumulator_ = 0.0f;
    float qAccumulator_ = 0.0f;
    bool wrapped_ = false;
    float clockPhase_ = 0.0f;
    float phaseIncrement_ = 0.0f;
    float iSum_ = 0.0f;
    float qSum_ = 0.0f;
    float iHistory_[kHistory] = {};
    float qHistory_[kHistory] = {};
    int32_t historyIndex_ = 0;
    float previousShape_ = 0.0f;
    int32_t decisions_[kMaxDecisions] = {};
    int32_t decisionCount_ = 0;
    int32_t pairPhase_ = 0;
    int32_t oddPairings_ = 0;
    LogThrottle shifts_;  // the shift line can repeat per block
    float integrator_ = 0.0f;
    std::atomic<bool> resetRequested_{false};
};
