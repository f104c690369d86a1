// SPDX-License-Identifier: GPL-3.0-or-later
// The audio source's measured input rate: two cascaded averages of the period
// that the sound-card callback feeds once per second of input, read by the
// encode thread for the pulse synchronisation.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Seqlock.h"
#include "pipeline/WeightedAverage.h"

class InputRateSmoother {
public:
    explicit InputRateSmoother(uint32_t inputSampleRate) noexcept;

    // Callback thread only. Carries out a pending restart first, then feeds
    // the measurement to stage 1 and stage 1's value to stage 2. Never blocks.
    void add(double rate) noexcept;

    // Encode thread: asks the callback to put both stages back to their start
    // values at its next add; until then value() is 0.0.
    void requestRestart() noexcept;

    // Encode thread: stage 2's value, with weight sum and value sum from the
    // same update; 0.0 while a restart is pending or before any input.
    double value() const noexcept;

    // The stages, for the callback thread.
    const WeightedAverage& stage1() const noexcept { return stage1_; }
    const WeightedAverage& stage2() const noexcept { return stage2_; }

private:
    struct Published {
        double weightSum;
        double valueSum;
        uint64_t generation;  // the restart request this state follows
    };

    void restart() noexcept;

    const uint32_t inputSampleRate_;
    // Owned by the callback thread.
    WeightedAverage stage1_;
    WeightedAverage stage2_;
    uint64_t generation_ = 0;  // its copy
    std::atomic<uint64_t> requestedGeneration_{0};
    Seqlock<Published> published_;
};
