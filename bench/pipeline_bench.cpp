// SPDX-License-Identifier: GPL-3.0-or-later
// The per-block step per stream format on tones plus noise: ring read, RDS
// field, reset data at the key-frame interval, both encoder channels,
// packing and the send into a capturing sink. The process and the encoder's
// worker share one CPU. Budget: 2.6 ms per block (a block is 10.625 ms).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/InstanceConfig.h"
#include "pipeline/AudioSource.h"
#include "tests/support/MpxGenerator.h"

namespace {

class NullSink final : public BlockSink {
public:
    uint32_t sendBlock(const uint8_t*, const BlockHeaderValues& header) override {
        return 13 + header.payloadLength;
    }
};

class BenchSource final : public AudioSource {
public:
    BenchSource(TessarelInstanceConfig& config, BlockSink& sink) : AudioSource(&config, &sink, nullptr) {
        stopEncodeThread();
    }
    void start() override {}
    void stop() override {}
    void put(const MpxFrame* frames, uint32_t n) { inputBuffer.writeSamples(frames, n); }
    void block() { processBlock(blockFrameCount(), inputSampleRate); }
};

void pinToOneCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

void BM_ProcessBlock(benchmark::State& state) {
    pinToOneCpu();  // before the encoder's worker starts: it inherits the mask
    const int32_t format = int32_t(state.range(0));
    TessarelInstanceConfig config;
    config.streamSettings.streamFormat = format;
    config.streamSettings.bitRate = format == 0 ? 350 : 500;
    NullSink sink;
    auto source = std::make_unique<BenchSource>(config, sink);
    testsupport::MpxGeneratorSettings settings;
    settings.quadratureAmplitude = 0.03;
    settings.rdsAmplitude = 0.05;
    settings.noiseAmplitude = 0.02;
    testsupport::MpxGenerator generator(settings);
    // Ten seconds of frames, played round.
    const std::vector<MpxFrame> frames = generator.frames(2040 * 941);
    size_t next = 0;
    for (int i = 0; i < 50; ++i) {  // builds the encoder and settles the adaptation
        source->put(frames.data() + next, 2040);
        next = (next + 2040) % frames.size();
        source->block();
    }
    for (auto _ : state) {
        state.PauseTiming();
        source->put(frames.data() + next, 2040);
        next = (next + 2040) % frames.size();
        state.ResumeTiming();
        source->block();
    }
    state.counters["block_ms_budget"] = 2.6;
}

BENCHMARK(BM_ProcessBlock)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
        std::vector<double> sorted(v);
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, size_t(0.99 * double(sorted.size())))];
    });

}  // namespace

BENCHMARK_MAIN();
