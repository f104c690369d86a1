// SPDX-License-Identifier: GPL-3.0-or-later
// The whole widget script of the tree the program builds (its elements and
// 48 help lines) into a sink that only counts. Target: under 5 ms per script.
#include <benchmark/benchmark.h>

#include <memory>

#include "params/ParamIds.h"
#include "tests/app/RefreshSupport.h"
#include "web/content/HelpTable.h"
#include "web/content/WidgetScript.h"

static void BM_WholeWidgetScript(benchmark::State& state) {
    refreshtest::RefreshModel m;
    auto help = std::make_unique<web::HelpTable>();
    web::fillHelpTable(*help);
    web::ScriptBuffers buffers;  // a worker's, kept between requests
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::NullSink sink;
        web::writeWidgetScript(sink, {m.tree.get(), 12345, 3, help.get(), nullptr}, buffers);
        bytes = sink.bytes;
    }
    state.counters["script_bytes"] = static_cast<double>(bytes);
    state.counters["elements"] = static_cast<double>(m.tree->size());
}
BENCHMARK(BM_WholeWidgetScript)->Unit(benchmark::kMillisecond);

// Filling the help table, as every server start does.
static void BM_FillHelpTable(benchmark::State& state) {
    auto help = std::make_unique<web::HelpTable>();
    for (auto _ : state) {
        web::fillHelpTable(*help);
        benchmark::DoNotOptimize(help->texts[param_id::kTiltEnabled]);
    }
}
BENCHMARK(BM_FillHelpTable)->Unit(benchmark::kMicrosecond);
