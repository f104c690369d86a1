// SPDX-License-Identifier: GPL-3.0-or-later
// The GPS status texts as every widget update runs them: a rules-only walk over
// all declarations plus the five status parameters, on the real model root and
// the tree the program builds. Target: under 50 us per call.
#include <benchmark/benchmark.h>

#include "app/DisplayRefresh.h"
#include "app/GpsStatusTexts.h"
#include "tests/app/RefreshSupport.h"

static void BM_FormatStatusTexts(benchmark::State& state) {
    refreshtest::RefreshModel m;
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    refreshParametersThrice(*m.tree, *m.model);
    PulseSyncStatus status{};
    status.state = 1;
    status.nmeaData = true;
    status.matchedSecond = 45296;
    status.latestSecond = 45297;
    status.averageOffset = 0.125f;
    int32_t second = 45296;
    for (auto _ : state) {
        // A new second each time, so that the texts change as they do in service.
        status.matchedSecond = second;
        status.latestSecond = second + 1;
        second = second < 86000 ? second + 1 : 0;
        m.model->config->storePulseStatus(status, 192000.0f);
        formatStatusTexts(*m.tree, *m.model);
    }
}
BENCHMARK(BM_FormatStatusTexts)->Unit(benchmark::kMicrosecond);

// The walk alone over unchanged settings.
static void BM_RulesOnlyWalk(benchmark::State& state) {
    refreshtest::RefreshModel m;
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    for (auto _ : state) refreshParameters(*m.tree, *m.model, RefreshMode::RulesOnly);
}
BENCHMARK(BM_RulesOnlyWalk)->Unit(benchmark::kMicrosecond);
