// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of packing one block at 800 kbit/s in stream format 3: the joined
// stream, the difference variant and the channel 2 stream, each with its own
// code. The indices are recorded from Encoder<float,4> coding a stereo
// programme at that rate, with the step sizes adapted to the bytes sent, so
// they have the magnitudes and runs of a real stream.
// Target: at most 0.25 ms per block on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "codec/BlockCoder.h"
#include "core/InstanceConfig.h"

namespace {

constexpr uint32_t kBlock = 408;
constexpr uint64_t kBlockMicros = 10625;
constexpr int32_t kBitRate = 800;
constexpr uint32_t kRecordedBlocks = 64;
constexpr uint32_t kRdsLength = 5;
constexpr uint32_t kHeaderBytes = 10;  // format 3, peak code, no stamp

struct Recording {
    std::vector<std::array<std::vector<int32_t>, 3>> blocks;
    uint32_t differenceBlocks = 0;
};

void fillInput(float (*input)[kMaxBlockSamples], uint64_t start, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 0.03);
    for (uint32_t i = 0; i < kBlock; ++i) {
        const double w = 2.0 * std::numbers::pi * double(start + i) / 38400.0;
        input[0][i] = float(0.35 * std::sin(440.0 * w) + 0.2 * std::sin(2950.0 * w + 0.3) + noise(rng));
        input[1][i] = float(0.3 * std::sin(660.0 * w + 1.0) + 0.2 * std::sin(2950.0 * w) + noise(rng));
        input[2][i] = float(0.04 * std::sin(1250.0 * w) + 0.1 * noise(rng));
    }
}

// Codes, packs and adapts as the per-block step does, and keeps the indices
// of the blocks after the first second.
Recording record(TessarelInstanceConfig& config, BlockCoder& coder) {
    Recording recording;
    coder.floatEncoder.reset(new Encoder<float, 4>(&config));
    auto input = std::make_unique<float[][kMaxBlockSamples]>(3);
    auto indices = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
    std::mt19937 rng(3);
    uint64_t position = 0;
    for (uint32_t block = 0; recording.blocks.size() < kRecordedBlocks; ++block) {
        const uint32_t reset = block % 470 == 0 ? coder.prepareResetPacket(3, 0.5f, 0.5f, false) : 0;
        fillInput(input.get(), position, rng);
        position += kBlock;
        float energy = 0.0f;
        uint32_t values = 0;
        const bool silent = coder.floatEncoder->encodeBlock(input.get(), indices.get(), kBlock, energy, values);
        uint32_t end = 0;
        uint8_t difference = 0;
        uint32_t quadrature = 0;
        coder.packEncodedBlock(indices.get(), kBlock, reset, kRdsLength, silent, end, difference, quadrature,
                               coder.bitRate, 3);
        const int32_t size = int32_t(kHeaderBytes + end + quadrature);
        coder.floatEncoder->adaptStepSize(kBlockMicros, size - int32_t(reset), 2 * kBlock, energy, values);
        if (block >= 100 && !silent) {
            std::array<std::vector<int32_t>, 3> kept;
            for (int c = 0; c < 3; ++c) kept[c].assign(indices[c], indices[c] + kBlock);
            recording.blocks.push_back(std::move(kept));
            recording.differenceBlocks += difference;
        }
    }
    return recording;
}

void BM_PackEncodedBlock(benchmark::State& state) {
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = kBitRate;
    auto coder = std::make_unique<BlockCoder>(&config);
    const Recording recording = record(config, *coder);
    auto indices = std::make_unique<int32_t[][kMaxBlockSamples]>(3 * kRecordedBlocks);
    for (uint32_t b = 0; b < kRecordedBlocks; ++b)
        for (int c = 0; c < 3; ++c) std::copy_n(recording.blocks[b][c].data(), kBlock, indices[3 * b + c]);

    uint32_t block = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        uint32_t end = 0;
        uint8_t difference = 0;
        uint32_t quadrature = 0;
        benchmark::DoNotOptimize(coder->packEncodedBlock(indices.get() + 3 * block, kBlock, 0, kRdsLength, 0, end,
                                                         difference, quadrature, coder->bitRate, 3));
        bytes += end + quadrature;
        block = (block + 1) % kRecordedBlocks;
    }
    state.counters["payload_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    state.counters["difference_share"] = double(recording.differenceBlocks) / kRecordedBlocks;
    state.counters["escapes"] = [&] {
        uint64_t n = 0;
        for (const auto& b : recording.blocks)
            for (int c = 0; c < 2; ++c)
                for (int32_t x : b[c]) n += std::abs(x) >= 255;
        return double(n) / kRecordedBlocks;
    }();
}

BENCHMARK(BM_PackEncodedBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
