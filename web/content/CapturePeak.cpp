// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/CapturePeak.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

float naturalLog(float x) noexcept { return logf(x); }

namespace {

// Staying clear of the block the sample tap may be writing.
constexpr int64_t kGuardSamples = 256;

int64_t wrapInto(int64_t position, int64_t size) noexcept {
    position %= size;
    return position < 0 ? position + size : position;
}

}  // namespace

float capturePeak(OldSamples& ring, int window, float referenceRate, int client) noexcept {
    CaptureBuffer* buffer = ring.acquireBuffer(client);
    if (!buffer) return 0.0f;
    // Capacity read once; while a growth is pending it may differ from the
    // held buffer's size, and only slots of both are read.
    const int64_t size = std::min<int64_t>(ring.capacity.load(), buffer->slots);
    float peak = 0.0f;
    if (size > 0 && buffer->samples && window > 0) {
        const double ratio = referenceRate > 0.0f ? double(ring.ringRate.load()) / double(referenceRate) : 0.0;
        const int64_t k = std::isfinite(ratio) ? int64_t(std::clamp(ratio + 0.5, 0.0, 1.0e6)) : 0;
        int64_t position = wrapInto(int64_t(ring.displayIndex.load()) - int64_t(window) * k - kGuardSamples, size);
        for (int i = 0; i < window; ++i) {
            peak = std::max(peak, std::fabs(buffer->load(int32_t(position))));
            if (++position == size) position = 0;
        }
    }
    ring.releaseBuffer(buffer, client);
    return peak;
}
