// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/RingBuffer.h"

namespace {

using FrameRing = RingBuffer<MpxFrame, 192000>;

// A frame's running number, exact in two float fields.
MpxFrame numbered(uint64_t n) {
    MpxFrame frame;
    frame.left = float(n & 0xFFFF);
    frame.right = float(n >> 16);
    return frame;
}
uint64_t numberOf(const MpxFrame& frame) { return uint64_t(frame.right) << 16 | uint64_t(frame.left); }

// The demodulator thread's side of the frame ring: blocks of up to 3072
// frames, a reset whenever a block does not fit (and now and then for a rate
// change); the encode thread's side reads blocks of 2040 and may fall behind.
// Every read must find 0 <= fill <= capacity and hand out only frames written
// since the last reset, in order.
TEST(FrameRingThreads, ResetsDuringReadsNeverHandOutStaleFrames) {
    auto ring = std::make_unique<FrameRing>("AudioSource.inputBuffer", nullptr);
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> overflows{0};
    // Past its 20000 blocks the writer goes on until the reader has read 100:
    // a busy machine may give the reader fewer turns meanwhile.
    constexpr uint64_t kReads = 100;
    std::atomic<uint64_t> readsDone{0};

    std::thread writer([&] {
        std::vector<MpxFrame> block(3072);
        uint64_t next = 1;
        uint32_t seed = 1;
        for (int i = 0; (i < 20000 || readsDone.load() <= kReads) && !failed; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t count = 1 + (seed >> 8) % 3072;
            for (uint32_t k = 0; k < count; ++k) block[k] = numbered(next++);
            if (ring->writeSamples(block.data(), count) < count) {
                ring->reset();
                ++overflows;
                ++resets;
            } else if ((seed >> 4) % 97 == 0) {
                ring->reset();
                ++resets;
            }
            if ((seed >> 12) % 5 == 0) std::this_thread::yield();
        }
        done = true;
    });

    std::vector<MpxFrame> block(2040);
    uint64_t last = 0;
    uint64_t reads = 0;
    uint64_t shortReads = 0;
    uint32_t seed = 7;
    // Returns what went wrong, or nothing.
    auto readBlock = [&]() -> std::string {
        const uint32_t got = ring->readFrames(block.data(), 2040, 2040);
        readsDone.store(++reads);
        if (got > 2040) return "read more than asked for";
        if (got < 2040) ++shortReads;
        for (uint32_t k = 0; k < got; ++k) {
            const uint64_t n = numberOf(block[k]);
            if (n <= last) return "a frame read before, or older than one read before";
            if (k > 0 && n != numberOf(block[k - 1]) + 1) return "a block is not one stretch of writes";
            last = n;
        }
        const FrameRing::Counters c = ring->counters();
        if (c.read > c.write || c.write - c.read > FrameRing::kCapacity) return "fill outside 0..capacity";
        return {};
    };
    std::string fault;
    while (!done && fault.empty()) {
        fault = readBlock();
        seed = seed * 1664525u + 1013904223u;
        if ((seed >> 8) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Once, fall behind until the writer overruns, however fast this machine reads.
        if (reads == 50) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (overflows.load() == 0 && !done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    failed = !fault.empty();
    writer.join();
    ASSERT_EQ(fault, "");
    EXPECT_GT(reads, kReads);
    EXPECT_GT(overflows.load(), 0u) << "the writer should have overrun the reader";
    EXPECT_GT(shortReads, 0u);
    EXPECT_GT(resets.load(), overflows.load());
}

// The callback writes the demodulator's input ring without a lock while the
// demodulator thread reads overlapping windows.
TEST(SampleRingThreads, OverlappingWindowsArriveInOrder) {
    auto ring = std::make_unique<RingBuffer<float, 192000>>("MPXD.inputBuffer", nullptr);
    constexpr uint32_t kTotal = 1 << 21;  // exact in a float
    std::atomic<bool> failed{false};
    std::thread callback([&] {
        std::vector<float> chunk(1024);
        uint32_t next = 0;
        while (next < kTotal && !failed) {
            const uint32_t count = std::min<uint32_t>(1 + next % 1024, kTotal - next);
            for (uint32_t k = 0; k < count; ++k) chunk[k] = float(next + k);
            next += ring->writeSamples(chunk.data(), count);
            if (next % 7 == 0) std::this_thread::yield();
        }
    });
    std::vector<float> window(4096);
    uint32_t consumed = 0;
    uint32_t wrong = 0;
    while (consumed + 4096 <= kTotal && wrong == 0) {
        if (ring->fill() < 4096) {
            std::this_thread::yield();
            continue;
        }
        if (ring->readSamples(window.data(), 4096, 3072) != 4096) ++wrong;
        for (uint32_t k = 0; k < 4096; ++k) wrong += window[k] != float(consumed + k);
        consumed += 3072;
    }
    failed = wrong != 0;
    callback.join();
    EXPECT_EQ(wrong, 0u) << "at sample " << consumed;
}

}  // namespace
