// SPDX-License-Identifier: GPL-3.0-or-later
// The level read while the ring grows: the buffer it reads is never freed
// under it (the address sanitizer tree reports a use after free otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web/content/CapturePeak.h"
#include "web/content/InterfaceSampleHook.h"

namespace {

TEST(CapturePeakConcurrency, GrowthAroundTheCallFreesNothingItHolds) {
    auto ring = std::make_shared<OldSamples>(false);
    ring->ringRate.store(192000.0f);
    InterfaceSampleHook tap(ring);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const float peak = capturePeak(*ring, 1024, 192000.0f, 29);
            ASSERT_LE(peak, 32768.0f);
        }
    });
    const std::vector<float> block(2048, 0.25f);
    int adopted = 0;
    for (int round = 0; round < 40; ++round) {
        ring->requestCapacity(int64_t(ring->capacity.load()) + 4096);  // prepared
        tap.process(block.data(), int(block.size()));                   // installed
        // The reader may be descheduled holding the old buffer for a while on a
        // busy machine; it lets go once its read ends.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ring->retiredBuffer() && std::chrono::steady_clock::now() < deadline) {
            if (ring->applyPendingBuffer()) ++adopted;  // adopted, the old one freed
            std::this_thread::yield();
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(adopted, 40);
    EXPECT_EQ(capturePeak(*ring, 1024, 192000.0f, 29), 0.25f * 32768.0f);
}

}  // namespace
