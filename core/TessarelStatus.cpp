// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/TessarelStatus.h"

#include "core/InstanceConfig.h"

// Passes pulse records to the instance configuration and keeps the latest input-level verdict in
// an atomic flag. The standalone variant stores that flag through the base first, then posts a
// keyed operator message; without a configuration it stops after the flag.
void TessarelStatus::storePulseStatus(const PulseSyncStatus& status, float inputRate) noexcept {
    if (config_) config_->storePulseStatus(status, inputRate);
}

void TessarelStatus::reportInputLevel(bool off, float measured) noexcept {
    (void)measured;
    inputLevelOff_.store(off, std::memory_order_relaxed);
}

void StandaloneTessarelStatus::reportInputLevel(bool off, float measured) noexcept {
    TessarelStatus::reportInputLevel(off, measured);
    if (!config_) return;
    StatusMessageRing& ring = config_->statusRing();
    const double percent = double(measured) * 100.0;
    if (!off) {
        // The shared key lets this message replace the earlier level warning instead of joining
        // it.
        ring.postKeyed(StatusOk, kInputLevelKey, "Input level is now OK. Measured {:.2f}%", percent);
    } else if (measured >= 1.0f) {
        ring.postKeyed(StatusWarning, kInputLevelKey,
                       "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", percent,
                       (double(measured) - 1.0) * 100.0);
    } else {
        // Off but below full scale: 0.80 reports 80.00% measured and 20.00% missing.
        ring.postKeyed(StatusWarning, kInputLevelKey,
                       "Input level too low! Measured {:.2f}%, increase input gain with {:.2f}%.", percent,
                       (1.0 - double(measured)) * 100.0);
    }
}
