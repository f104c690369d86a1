// SPDX-License-Identifier: GPL-3.0-or-later
// The sample tap that feeds a sample history: the raw-input tap (slot 0)
// and the post-gain tap (slot 1) of the instance configuration.
#pragma once

#include <memory>

#include "core/SampleHook.h"
#include "web/content/OldSamples.h"

class InterfaceSampleHook final : public SampleHook {
public:
    explicit InterfaceSampleHook(std::shared_ptr<OldSamples> ring) noexcept : ring_(std::move(ring)) {}

    // Audio thread: writes the block (a count of 0 or less writes nothing),
    // wakes the waiting clients, switches to a prepared larger buffer when one
    // is asked for, and publishes the newest position. Never locks, waits or
    // allocates.
    void process(const float* samples, int count) override;

    const std::shared_ptr<OldSamples>& ring() const noexcept { return ring_; }

private:
    std::shared_ptr<OldSamples> ring_;
};
