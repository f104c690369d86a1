// SPDX-License-Identifier: GPL-3.0-or-later
// Stream-status events of the encoder. The base keeps what the displays read;
// the standalone program also tells the operator through status messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/PulseSyncStatus.h"
#include "core/ReceiverTimeline.h"

class TessarelInstanceConfig;

class TessarelStatus {
public:
    explicit TessarelStatus(TessarelInstanceConfig* config) noexcept : config_(config) {}
    virtual ~TessarelStatus() = default;

    // Publishes the pulse synchronisation's record and the measured input rate.
    virtual void storePulseStatus(const PulseSyncStatus& status, float inputRate) noexcept;
    // off: the input peak after the gain is outside 0.99..1.0 of full scale.
    virtual void reportInputLevel(bool off, float measured) noexcept;
    // A packet arrived at a receiver; nothing in the encoder raises it.
    virtual void recordArrival(int64_t /*streamPosition*/, const TimelineColumn& /*marks*/) noexcept {}

    bool inputLevelOff() const noexcept { return inputLevelOff_.load(std::memory_order_relaxed); }

protected:
    TessarelInstanceConfig* config_;

private:
    std::atomic<bool> inputLevelOff_{false};
};

class StandaloneTessarelStatus : public TessarelStatus {
public:
    using TessarelStatus::TessarelStatus;
    static constexpr int kInputLevelKey = 6;

    void reportInputLevel(bool off, float measured) noexcept override;
};
