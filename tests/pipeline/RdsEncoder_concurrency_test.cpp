// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "pipeline/InputRateSmoother.h"
#include "pipeline/RdsEncoder.h"
#include "tests/support/MpxGenerator.h"

namespace {

// The input reset (demodulator thread) against the encode thread's blocks.
TEST(RdsEncoderThreads, InputResetsLandBetweenBlocks) {
    TessarelInstanceConfig config;
    RdsEncoder encoder(&config);
    testsupport::MpxGenerator generator;
    std::vector<std::vector<MpxFrame>> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(generator.frames(2040));
    std::atomic<bool> done{false};
    std::atomic<int> resets{0};
    std::thread demodulator([&] {
        while (!done) {
            encoder.resetDecisions();
            ++resets;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    uint8_t out[300];
    encoder.setPhaseIncrement(1187.5f / 192000.0f);
    // Four hundred blocks at least, and on until resets have landed between
    // them: a busy machine may hold the other thread back that long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 400 || (resets.load() < 10 && std::chrono::steady_clock::now() < end); ++round) {
        const auto& block = blocks[size_t(round) % blocks.size()];
        const int32_t length = encoder.encodeRds(block.data(), 2040, out);
        ASSERT_GE(length, 3);
        ASSERT_LE(length, 3 + 2);
        ASSERT_GE(encoder.decisionCount(), 0);
        ASSERT_LE(encoder.decisionCount(), 1);
    }
    done = true;
    demodulator.join();
    EXPECT_GT(resets.load(), 0);
}

// The sound-card callback feeds the measured rate while the encode thread
// restarts and reads it.
TEST(InputRateSmootherThreads, RestartsAndReadsNeverSeeAMixedState) {
    InputRateSmoother smoother(192000);
    std::atomic<bool> done{false};
    std::thread callback([&] {
        uint32_t i = 0;
        while (!done) {
            smoother.add(i++ % 2 ? 191000.0 : 191500.0);
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    int zeros = 0;
    int outside = 0;
    for (int i = 0; i < 200000; ++i) {
        if (i % 1000 == 0) smoother.requestRestart();
        const double value = smoother.value();
        if (value == 0.0)
            ++zeros;
        else if (!(value >= 190999.0 && value <= 192001.0))
            ++outside;
    }
    done = true;
    callback.join();
    EXPECT_GT(zeros, 0);
    EXPECT_EQ(outside, 0) << "weight and value sums from different updates";
}

}  // namespace
