// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of one coded block of the predictive encoders: 408 samples in each of
// three channels (10.625 ms of signal), encodeBlock plus adaptStepSize. The
// caller and the worker share one CPU, so the time is the block's whole work.
// Target: at most 2.6 ms per block (four times real time) for each encoder.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "codec/Encoder.h"
#include "core/InstanceConfig.h"
#include "platform/Thread.h"

namespace {

constexpr uint32_t kBlock = 408;
constexpr uint64_t kBlockMicros = 10625;
constexpr uint32_t kSignalLength = 1 << 16;  // runs on from block to block, wrapping after 6.9 s
constexpr uint32_t kRequestedRate = 800;

// A stereo programme with a quadrature component and a little noise.
std::vector<float> makeSignal(int channel) {
    std::mt19937 rng(17 + channel);
    std::normal_distribution<double> noise(0.0, channel == 2 ? 0.003 : 0.02);
    std::vector<float> v(kSignalLength + kBlock);
    for (uint32_t i = 0; i < v.size(); ++i) {
        const double t = double(i % kSignalLength) / 38400.0;
        const double w = 2.0 * std::numbers::pi * t;
        double x;
        if (channel == 0)
            x = 0.35 * std::sin(440.0 * w) + 0.2 * std::sin(2950.0 * w + 0.3) + 0.05 * std::sin(9100.0 * w);
        else if (channel == 1)
            x = 0.3 * std::sin(660.0 * w + 1.0) + 0.2 * std::sin(2950.0 * w) + 0.05 * std::sin(12500.0 * w);
        else
            x = 0.04 * std::sin(1250.0 * w) + 0.01 * std::sin(7000.0 * w);
        v[i] = float(x + noise(rng));
    }
    return v;
}

int firstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int cpu = 0; cpu < 32; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// Confines the calling thread to one CPU for its lifetime.
class PinnedToOneCpu {
public:
    explicit PinnedToOneCpu(int cpu) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        platform::setCurrentThreadAffinity(uint64_t(1) << cpu, nullptr);
    }
    ~PinnedToOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

template <typename E>
void BM_EncodeBlock(benchmark::State& state) {
    using T = typename E::Sample;
    constexpr bool kFloat = std::is_same_v<T, float>;
    const int cpu = firstAllowedCpu();
    PinnedToOneCpu pinned(cpu);
    TessarelInstanceConfig config;
    config.affinityMask = uint64_t(1) << cpu;
    auto encoder = std::make_unique<E>(&config);

    // What a reset at 800 kbit/s gives, with step factors small enough that
    // the indices reach the geometric part of the tables.
    const uint32_t rate = clampCodecBitRate<T>(kRequestedRate);
    const int tier = quantizerTierForBitRate<T>(kRequestedRate);
    encoder->bitRate = int32_t(rate);
    encoder->streamFormat = kFloat ? 3 : 1;
    for (int c = 0; c < 2; ++c) {
        encoder->quality[c] = {T(1e-4), T(kFloat ? 0.0005 : 0.005), tier};
        encoder->channelQuantizers[c]->minStepFactor = T(1e-4);
    }
    // Bytes that meet the budget (in turn a little under and over it where
    // it is no whole number of bytes) keep the factors where they are.
    const int64_t budgetBits = int64_t(kBlockMicros * rate / 1000);
    int64_t budgetTotal = 0;
    int64_t bytesSent = 0;

    const std::vector<float> signal[3] = {makeSignal(0), makeSignal(1), makeSignal(2)};
    auto input = std::make_unique<float[][kMaxBlockSamples]>(3);
    auto output = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
    const int32_t linear = encoder->channelQuantizers[0]->tiers[tier].linearCount;
    uint32_t position = 0;
    uint64_t geometric = 0;
    uint64_t coded = 0;
    for (auto _ : state) {
        for (int c = 0; c < 3; ++c)
            std::copy_n(signal[c].data() + position, kBlock, input[c]);
        position = (position + kBlock) % kSignalLength;
        float energy = 0.0f;
        uint32_t values = 0;
        benchmark::DoNotOptimize(encoder->encodeBlock(input.get(), output.get(), kBlock, energy, values));
        budgetTotal += budgetBits;
        const int32_t codedBytes = int32_t(budgetTotal / 8 - bytesSent);
        bytesSent += codedBytes;
        encoder->adaptStepSize(kBlockMicros, codedBytes, 2 * kBlock, energy, values);
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < kBlock; ++i) geometric += std::abs(output[c][i]) > linear ? 1 : 0;
        coded += 2 * kBlock;
    }
    state.counters["geometric_share"] = coded ? double(geometric) / double(coded) : 0.0;
    state.counters["tier"] = tier;
}

BENCHMARK_TEMPLATE(BM_EncodeBlock, Encoder<double, 0>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_EncodeBlock, Encoder<float, 4>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
