// SPDX-License-Identifier: GPL-3.0-or-later
// The largest frames settings page of the real tree (the Security page, with
// its 610 widget calls) written into a sink that discards, under the server
// lock as a request writes it. Target: well under 5 ms per page.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "params/ParamBuilder.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "web/content/frames/FramesPages.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"

namespace {

constexpr int kSecurityPage = param_id::kSecurityGroup;

void BM_SecuritySettingsPage(benchmark::State& state) {
    Application app;
    ParamTree tree(&app);
    buildParameters(tree, ParamBuilderContext{});
    auto server = std::make_unique<web::HttpServer>();
    auto webState = std::make_unique<web::WebInterfaceState>();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::lock_guard lock(server->serverLock());
        web::frames::PageOut out([&bytes](const char*, std::size_t size) { bytes += size; });
        web::frames::FramesContext context{out, &tree, webState->framesState, kSecurityPage, &server->stopRequested};
        web::frames::writeSettingsPage(context, 1200, 5);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SecuritySettingsPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
