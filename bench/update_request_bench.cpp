// SPDX-License-Identifier: GPL-3.0-or-later
// One widget-update reply with a forced entry for every parameter of the tree
// the program builds (displays at size 0), as a test-frame turn: status texts,
// ring alignment, every record, the send into a sink that only counts.
// Target: under 1 ms mean. Counters: mean and p99 of single turns in us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/CountingSink.h"
#include "tests/app/RefreshSupport.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/UpdateRequest.h"

static void BM_UpdateEveryParameterForced(benchmark::State& state) {
    refreshtest::RefreshModel m;
    m.app.model = m.model.get();
    m.app.paramTree = m.tree.get();
    auto server = std::make_unique<web::HttpServer>();
    server->paramTree = m.tree.get();
    server->model = m.model.get();
    server->webReady.store(1);
    auto webState = std::make_unique<web::WebInterfaceState>();
    auto out = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive(web::kReceiveBufferSize);
    std::string path = "/update-1/";
    int entries = 0;
    for (int id = 0; id < 13247; ++id) {
        if (m.tree->getParam(id)) {
            path += std::to_string(id) + ",0,0,0,1/";
            ++entries;
        }
    }
    benchsupport::CountingSink sink;
    web::HttpRequestState request;
    request.path = path.data();
    request.fakeWebSocket = true;
    request.frameMode = true;
    request.paramTree = m.tree.get();
    request.model = m.model.get();
    web::Reply routeReply = web::Reply::streamed(sink.socket(), *out, request.upgraded);
    web::RouteContext context{*server, 0, request, routeReply, receive.data()};
    context.webState = webState.get();
    std::vector<double> turns;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        out->reset();
        web::handleUpdateRequest(context, {});
        turns.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(turns.begin(), turns.end());
    double sum = 0;
    for (double t : turns) sum += t;
    state.counters["entries"] = entries;
    state.counters["mean_us"] = turns.empty() ? 0 : sum / double(turns.size());
    state.counters["p99_us"] = turns.empty() ? 0 : turns[std::min(turns.size() - 1, turns.size() * 99 / 100)];
    state.counters["reply_bytes"] = turns.empty() ? 0 : double(sink.bytes.load()) / double(turns.size());
}
BENCHMARK(BM_UpdateEveryParameterForced)->Unit(benchmark::kMicrosecond);
