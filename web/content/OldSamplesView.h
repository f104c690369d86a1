// SPDX-License-Identifier: GPL-3.0-or-later
// A sample history as the scope display parameters see it.
#pragma once

#include <memory>

#include "params/SampleHistorySeam.h"
#include "web/content/OldSamples.h"

class OldSamplesView final : public SampleHistoryView {
public:
    explicit OldSamplesView(std::shared_ptr<OldSamples> ring) noexcept : ring_(std::move(ring)) {}

    // Slot 31 (client 30 with a display's offset) reads client 30's position.
    int64_t readPosition(int slot) const override { return ring_->readPosition(slot).load(); }
    // The displays raise their request on this view and then look at the
    // capacity; the request reaches the ring here, which prepares the growth
    // (on the display's thread, never on the audio thread).
    int64_t capacity() const override;
    double ringRate() const override { return ring_->ringRate.load(); }
    int oversampling() const override { return ring_->oversampling; }

    OldSamples& ring() const noexcept { return *ring_; }

private:
    std::shared_ptr<OldSamples> ring_;
};
