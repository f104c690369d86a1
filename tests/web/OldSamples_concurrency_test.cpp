// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamples.h"
#include "web/content/OldSamplesView.h"

namespace {

using namespace std::chrono_literals;

// The n-th sample of the test signal, before scaling.
float signalAt(uint64_t n) { return float(n % 1000) / 1000.0f; }

// A stored value is the fill value or a scaled sample of the signal.
bool plausible(float stored) {
    if (stored == OldSamples::kFillValue) return true;
    const long k = std::lround(stored / 32.768f);
    return k >= 0 && k < 1000 && signalAt(uint64_t(k)) * 32768.0f == stored;
}

// The audio callback writes both rings at 192000 samples per second in
// 1024-sample chunks while web workers wait, synchronise and read, and the
// displays keep asking for more history.
TEST(OldSamplesThreads, WriterReadersAndGrowthTogether) {
    auto postGain = std::make_shared<OldSamples>(true);
    auto raw = std::make_shared<OldSamples>(false);
    InterfaceSampleHook postGainTap(postGain);
    InterfaceSampleHook rawTap(raw);
    OldSamplesView postGainView(postGain);
    OldSamplesView rawView(raw);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> samplesRead{0};

    std::thread callback([&] {
        std::vector<float> chunk(1024);
        uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        for (int block = 0; block < 240; ++block) {
            for (float& sample : chunk) sample = signalAt(n++);
            rawTap.process(chunk.data(), 1024);
            postGainTap.process(chunk.data(), 1024);
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
        }
        done = true;
    });

    auto readerBody = [&](int client) {
        while (!done) {
            postGain->waitForClientChange(client);
            for (OldSamples* ring : {postGain.get(), raw.get()}) {
                for (int view = 0; view < 2; ++view) ring->syncCaptureReader(client + view);
                const int c = client + (client % 2);
                CaptureBuffer* buffer = ring->acquireBuffer(c);
                const int32_t from = ring->readPosition(c).load();
                if (ring->beginSampleAccess()) {
                    const int32_t capacity = ring->capacity.load();
                    if (capacity > buffer->slots) ++faults;
                    for (int32_t k = 1; k <= 3000; ++k) {
                        const int32_t index = ((from - k) % capacity + capacity) % capacity;
                        if (!plausible(buffer->load(index))) ++faults;
                    }
                    samplesRead += 3000;
                }
                ring->endSampleAccess();
                ring->releaseBuffer(buffer, c);
            }
        }
    };
    std::vector<std::thread> readers;
    for (int client : {3, 5, 29, 30}) readers.emplace_back(readerBody, client);

    std::thread displays([&] {
        int64_t need = 60000;
        while (!done) {
            postGainView.requestCapacity(need);
            rawView.requestCapacity(need + 7);
            postGainView.capacity();
            rawView.capacity();
            need += 25000;
            std::this_thread::sleep_for(60ms);
        }
    });

    callback.join();
    displays.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(samplesRead.load(), 0);
    EXPECT_GT(postGain->capacity.load(), 52672) << "the ring grew at least once";

    // Quiet again: a synchronisation adopts what is pending, and the rings end
    // with nothing retired.
    for (OldSamples* ring : {postGain.get(), raw.get()}) {
        ring->syncCaptureReader(0);
        EXPECT_EQ(ring->retiredBuffer(), nullptr);
        EXPECT_EQ(ring->bufferPending.load(), 0);
    }
}

}  // namespace

namespace {

// Every remote-control script shares one client index: a block releases each
// request waiting on it, not one of them while the others wait out their
// 150 ms. Eight waiters and forty blocks 20 ms apart: released one at a time,
// a waiter would return about 5 times for blocks and 6 for time-outs;
// released together, about forty times.
TEST(OldSamplesThreads, ABlockReleasesEveryWaiterOfAClient) {
    OldSamples ring(true);
    constexpr int kWaiters = 8;
    constexpr int kBlocks = 40;
    std::atomic<bool> done{false};
    std::vector<int> released(kWaiters, 0);
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            while (!done.load()) {
                ring.waitForClientChange(29);
                ++released[w];
            }
        });
    }
    for (int b = 0; b < kBlocks; ++b) {
        std::this_thread::sleep_for(20ms);
        ring.signalClients();
    }
    done.store(true);
    for (std::thread& t : waiters) t.join();
    for (int w = 0; w < kWaiters; ++w) EXPECT_GE(released[w], kBlocks / 2) << "waiter " << w;
}

}  // namespace
