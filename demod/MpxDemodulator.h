// SPDX-License-Identifier: GPL-3.0-or-later
// The composite demodulator as the demodulating audio source drives it.
#pragma once

#include <memory>

#include "demod/MPXD.h"
#include "pipeline/Demodulator.h"

class MpxDemodulator final : public Demodulator {
public:
    // Needs the process-wide transforms (realfft::setUpTransforms); throws without them.
    explicit MpxDemodulator(TessarelInstanceConfig* config) : mpxd_(std::make_unique<MPXD>(config)) {}

    void setSampleRate(uint32_t rate) override { mpxd_->setSampleRate(rate); }
    void resetDemodulator() override { mpxd_->resetDemodulator(); }
    uint32_t demodulateBlock(MpxFrame* frames, uint32_t maximum) override {
        return mpxd_->demodulateBlock(frames, maximum);
    }
    InputRing& inputBuffer() override { return mpxd_->inputBuffer; }
    float pilotPower() const override { return mpxd_->pilotPower; }
    bool rdsQuadratureFlag() const override { return mpxd_->rdsQuadratureFlag; }

    MPXD& mpxd() noexcept { return *mpxd_; }

private:
    std::unique_ptr<MPXD> mpxd_;
};
