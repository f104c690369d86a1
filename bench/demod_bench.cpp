// SPDX-License-Identifier: GPL-3.0-or-later
// One demodulation cycle with frame delivery: 3072 samples, 16 ms of input at
// 192 kHz; the target is at most 1 ms on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "core/InstanceConfig.h"
#include "demod/MPXD.h"
#include "demod/RealFft.h"

static void BM_DemodulateBlock(benchmark::State& state) {
    realfft::setUpTransforms();
    TessarelInstanceConfig config;
    auto demod = std::make_unique<MPXD>(&config);
    demod->setSampleRate(192000);
    demod->resetDemodulator();
    std::vector<float> input(3072);
    std::vector<MpxFrame> frames(3072);
    uint64_t n = 0;
    auto fill = [&] {
        for (float& v : input) {
            const double t = 2.0 * std::numbers::pi * 19000.0 * double(n++) / 192000.0;
            v = float(0.4 * std::sin(t / 19.0) + 0.09 * std::sin(t) + 0.2 * std::sin(2.0 * t));
        }
    };
    fill();
    demod->inputBuffer.writeSamples(input.data(), 1024);
    for (auto _ : state) {
        state.PauseTiming();
        fill();
        demod->inputBuffer.writeSamples(input.data(), 3072);
        state.ResumeTiming();
        benchmark::DoNotOptimize(demod->demodulateBlock(frames.data(), 3072));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 3072);
}
BENCHMARK(BM_DemodulateBlock)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
