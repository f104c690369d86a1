// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/InputRateSmoother.h"

InputRateSmoother::InputRateSmoother(uint32_t inputSampleRate) noexcept : inputSampleRate_(inputSampleRate) {
    restart();
    published_.store({stage2_.weightSum, stage2_.valueSum, 0});
}

void InputRateSmoother::restart() noexcept {
    stage1_ = {true, 0.999, 0.001, 1.0, inputSampleRate_ == 0 ? 0.0 : 1.0 / inputSampleRate_, 10};
    stage2_ = {true, 0.9999, 0.0001, 0.0, 0.0, 0};
}

void InputRateSmoother::add(double rate) noexcept {
    const uint64_t requested = requestedGeneration_.load();
    if (requested != generation_) {
        restart();
        generation_ = requested;
    }
    stage1_.add(rate);
    stage2_.add(stage1_.value());
    // The only writer: the store always lands at once.
    published_.store({stage2_.weightSum, stage2_.valueSum, generation_});
}

void InputRateSmoother::requestRestart() noexcept { requestedGeneration_.fetch_add(1); }

double InputRateSmoother::value() const noexcept {
    const uint64_t requested = requestedGeneration_.load();
    const Published state = published_.load();
    // A state from before the latest request means the restart is still pending.
    if (state.generation != requested) return 0.0;
    return WeightedAverage::valueOf(true, state.weightSum, state.valueSum);
}
