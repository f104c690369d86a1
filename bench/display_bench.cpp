// SPDX-License-Identifier: GPL-3.0-or-later
// The server-drawn displays, one forced record per iteration with the render
// and the record words: a 2048-column scope at 0.2 s and at 0.025 s (target
// 2 ms each), one MPX frame of 1024 columns (copy, window, transform, 2645
// bins, record; target 2 ms) and a whole 10 s view (1,920,000 samples; no
// target, well inside the 150 ms update cycle). Between iterations one update
// cycle's worth of a 1 kHz full-scale sine (28,800 samples) is fed and synced,
// outside the timing. The Input page's displays at the sizes its page asks
// (scopes up to 2048 columns, the spectrum up to 1024, 200 rows): one forced
// record of each kind and size (the 0.2 s scope of 2048 columns well under
// 0.3 ms), and one that another client drew already. The scope trace alone
// for a sine and for an MPX-like signal. The state's resident memory before
// any display request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "demod/RealFft.h"
#include "params/PWave.h"
#include "params/ParamIds.h"
#include "web/content/DisplayRecords.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/content/OldSamplesView.h"

namespace {

constexpr float kRate = 192000.0f;
constexpr int kClient = 3;

struct Bench {
    std::shared_ptr<OldSamples> ring = std::make_shared<OldSamples>(false);
    InterfaceSampleHook tap{ring};
    OldSamplesView view{ring};
    std::unique_ptr<web::DisplayState> displays = web::DisplayState::create(nullptr);
    std::vector<uint16_t> words = std::vector<uint16_t>(40000);
    double phase = 0.0;

    Bench() {
        ring->ringRate = kRate;
        realfft::setUpTransforms();
    }
    void feed(int samples) {
        std::vector<float> block(1024);
        for (; samples > 0; samples -= 1024) {
            for (float& s : block) {
                s = float(std::sin(phase));
                phase += 2.0 * std::numbers::pi * 1000.0 / kRate;
            }
            tap.process(block.data(), 1024);
        }
        ring->syncCaptureReader(kClient);
    }
    size_t write(Param& display, int width, int height) {
        int32_t ints[5] = {display.id, 0, width, height, 1};
        web::UpdateEntry entry{ints, 5, true, kClient};
        web::RecordOutput out{words.data(), 0};
        displays->writeDisplayRecord(display, entry, out, true);
        return out.position;
    }
    // The first render asks for the ring's growth; a block installs it, a sync adopts it.
    void grow(Param& display) {
        write(display, 64, 64);
        feed(1024);
        write(display, 64, 64);
        feed(1024);
    }
};

void runScope(benchmark::State& state, float seconds, int width = 2048, int height = 600) {
    Bench b;
    PWave scope(nullptr, param_id::kTiltScope, &b.view, seconds, nullptr, true);
    b.grow(scope);
    b.feed(int(seconds * kRate) + 65536);
    for (auto _ : state) {
        state.PauseTiming();
        b.feed(28800);
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.write(scope, width, height));
    }
    state.counters["words"] = double(b.write(scope, width, height));
}

void BM_ScopeFullRedraw200ms(benchmark::State& state) { runScope(state, 0.2f); }
void BM_ScopeFullRedraw25ms(benchmark::State& state) { runScope(state, 0.025f); }
void BM_ScopeFullRedraw10s(benchmark::State& state) { runScope(state, 10.0f); }

void BM_MpxFrame(benchmark::State& state) {
    Bench b;
    PMpx mpx(nullptr, param_id::kMpxScope, &b.view);
    b.feed(20000);
    for (auto _ : state) {
        state.PauseTiming();
        b.feed(28800);
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.write(mpx, 1024, 600));
    }
    state.counters["words"] = double(b.write(mpx, 1024, 600));
}

// The Input page: the input scope (25 ms), the tilt scopes (0.2 s) and the
// spectrum, 200 rows; the width is the benchmark's argument.
void BM_InputPageScope25ms(benchmark::State& state) { runScope(state, 0.025f, int(state.range(0)), 200); }
void BM_InputPageScope200ms(benchmark::State& state) { runScope(state, 0.2f, int(state.range(0)), 200); }
void BM_InputPageMpx(benchmark::State& state) {
    Bench b;
    PMpx mpx(nullptr, param_id::kMpxScope, &b.view);
    b.feed(20000);
    const int width = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        b.feed(28800);
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.write(mpx, width, 200));
    }
    state.counters["words"] = double(b.write(mpx, width, 200));
}

// A second client at the same ring position asks for the same 0.2 s scope:
// its record comes from the first one's drawing.
void BM_InputPageScope200msSecondClient(benchmark::State& state) {
    Bench b;
    PWave scope(nullptr, param_id::kTiltScope, &b.view, 0.2f, nullptr, true);
    b.grow(scope);
    b.feed(int(0.2f * kRate) + 65536);
    const int width = int(state.range(0));
    auto writeFor = [&](int client) {
        int32_t ints[5] = {scope.id, 0, width, 200, 1};
        web::UpdateEntry entry{ints, 5, true, client};
        web::RecordOutput out{b.words.data(), 0};
        b.displays->writeDisplayRecord(scope, entry, out, true);
        return out.position;
    };
    for (auto _ : state) {
        state.PauseTiming();
        b.feed(28800);
        b.ring->syncCaptureReader(kClient + 1);
        writeFor(kClient);
        state.ResumeTiming();
        benchmark::DoNotOptimize(writeFor(kClient + 1));
    }
    state.counters["words"] = double(writeFor(kClient + 1));
}

// The scope trace alone (no ring, no record words) of 0.2 s at 192 kHz on
// the Input page's 2048 x 200 canvas: a 1 kHz full-scale sine, and an MPX-like
// mix (pilot, 38 kHz carrier, RDS-band tone, noise) whose lines are long.
void runTrace(benchmark::State& state, bool composite) {
    constexpr int32_t n = 38400;
    std::vector<float> samples(n);
    uint32_t noise = 12345;
    for (int32_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        if (!composite) {
            samples[size_t(i)] = float(32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
            continue;
        }
        noise = noise * 1664525u + 1013904223u;
        samples[size_t(i)] = float(9000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * t) +
                                   3000.0 * std::sin(2.0 * std::numbers::pi * 19000.0 * t) +
                                   9000.0 * std::sin(2.0 * std::numbers::pi * 38000.0 * t) *
                                       std::sin(2.0 * std::numbers::pi * 700.0 * t) +
                                   1500.0 * std::sin(2.0 * std::numbers::pi * 57000.0 * t) +
                                   double(int32_t(noise >> 16) - 32768) / 16.0);
    }
    auto raster = std::make_unique<web::DisplayRaster>();
    for (auto _ : state) {
        raster->clearRasterColumns(2048);
        benchmark::DoNotOptimize(web::drawScopeTrace(*raster, samples.data(), 2048, 200, n, 0));
        benchmark::ClobberMemory();
    }
}

// Resident pages of the process, in bytes.
double residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// What the display state costs in resident memory before any display request
// (the program without a browser).
void BM_DisplayStateResidentBeforeARequest(benchmark::State& state) {
    double grown = 0.0;
    for (auto _ : state) {
        const double before = residentBytes();
        auto displays = web::DisplayState::create(nullptr);
        grown = residentBytes() - before;
        benchmark::DoNotOptimize(displays.get());
    }
    state.counters["resident_MB"] = grown / 1e6;
}

void BM_ScopeTrace200msSine(benchmark::State& state) { runTrace(state, false); }
void BM_ScopeTrace200msComposite(benchmark::State& state) { runTrace(state, true); }

}  // namespace

BENCHMARK(BM_DisplayStateResidentBeforeARequest)->Iterations(1);
BENCHMARK(BM_ScopeTrace200msSine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScopeTrace200msComposite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPageScope25ms)->Arg(800)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPageScope200ms)->Arg(800)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPageMpx)->Arg(800)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPageScope200msSecondClient)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScopeFullRedraw200ms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeFullRedraw25ms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MpxFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScopeFullRedraw10s)->Unit(benchmark::kMillisecond);
