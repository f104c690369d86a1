// SPDX-License-Identifier: GPL-3.0-or-later
// One update reply for the Input page's views as its page asks for them (the
// notification views, the input settings, two meters, the input scope, the
// spectrum and the two tilt scopes at the widest canvases: scopes 2048
// columns, spectrum 1024, 200 rows), through the update request handler as a
// test-frame turn. Between turns one poll's worth of a 1 kHz full-scale sine
// (9,600 samples, 50 ms) reaches the raw ring and 0.9 times it the gained
// ring, outside the timing.
// Steady: the entries unforced, as between polls; Forced: every entry forced,
// as after a page load or a resize. Counters: mean and p99 of turns in us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/EncoderHost.h"
#include "bench/CountingSink.h"
#include "demod/RealFft.h"
#include "params/ParamIds.h"
#include "tests/app/RefreshSupport.h"
#include "web/content/DisplayRecords.h"
#include "web/content/InterfaceSampleHook.h"
#include "web/server/HttpServer.h"
#include "web/server/WebInterfaceState.h"
#include "web/server/UpdateRequest.h"

namespace {

constexpr float kRate = 192000.0f;

std::string inputPagePath(bool forced) {
    const char* flag = forced ? "1" : "0";
    std::string path = "/update-1/";
    using namespace param_id;
    for (int id : {kErrorList, kGpsLock, kInputDevice, kInputGain, kTiltEnabled, kTiltRc})
        path += std::to_string(id) + ",0,0,0," + flag + "/";
    path += std::to_string(kInputScope) + ",0,2048,200," + flag + "/";
    path += std::to_string(kMpxScope) + ",0,1024,200," + flag + "/";
    path += std::to_string(kTiltScope) + ",0,2048,200," + flag + "/";
    path += std::to_string(kDetiltedScope) + ",0,2048,200," + flag + "/";
    return path;
}

void runInputPage(benchmark::State& state, bool forced) {
    realfft::setUpTransforms();
    refreshtest::RefreshModel m;
    m.app.model = m.model.get();
    m.app.paramTree = m.tree.get();
    auto server = std::make_unique<web::HttpServer>();
    server->paramTree = m.tree.get();
    server->model = m.model.get();
    auto webState = std::make_unique<web::WebInterfaceState>();
    webState->start(nullptr);
    server->webReady.store(1);
    if (!m.model->encoderHost) {
        state.SkipWithError("no encoder host");
        return;
    }
    // Our own taps on the encoder host's two rings (its input source is idle).
    std::vector<std::unique_ptr<InterfaceSampleHook>> taps;
    for (const auto& ring : {m.model->encoderHost->rawHistory, m.model->encoderHost->gainedHistory}) {
        if (ring->ringRate.load() <= 0.0f) ring->ringRate = kRate;
        taps.push_back(std::make_unique<InterfaceSampleHook>(ring));
    }
    double phase = 0.0;
    std::vector<float> raw(960), gained(960);
    auto feed = [&](int samples) {
        for (; samples > 0; samples -= int(raw.size())) {
            for (size_t i = 0; i < raw.size(); ++i) {
                raw[i] = float(std::sin(phase));
                gained[i] = 0.9f * raw[i];  // the input gain: the two rings differ
                phase += 2.0 * std::numbers::pi * 1000.0 / kRate;
            }
            taps[0]->process(raw.data(), int(raw.size()));
            taps[1]->process(gained.data(), int(gained.size()));
        }
    };

    auto out = std::make_unique<web::OutputBuffer>();
    std::vector<char> receive(web::kReceiveBufferSize);
    benchsupport::CountingSink sink;
    const std::string grow = inputPagePath(true);
    std::string path = inputPagePath(forced);
    web::HttpRequestState request;
    request.fakeWebSocket = true;
    request.frameMode = true;
    request.paramTree = m.tree.get();
    request.model = m.model.get();
    web::Reply routeReply = web::Reply::streamed(sink.socket(), *out, request.upgraded);
    web::RouteContext context{*server, 0, request, routeReply, receive.data()};
    context.webState = webState.get();
    auto turn = [&](const std::string& text) {
        std::string copy = text;  // the handler reads the path in place
        request.path = copy.data();
        out->reset();
        web::handleUpdateRequest(context, {});
    };
    // The first renders ask the rings to grow; blocks install the growth, turns adopt it.
    for (int i = 0; i < 4; ++i) {
        turn(grow);
        feed(9600);
    }
    const long long bytesBefore = sink.bytes.load();
    std::vector<double> turns;
    for (auto _ : state) {
        state.PauseTiming();
        feed(9600);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        turn(path);
        turns.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(turns.begin(), turns.end());
    double sum = 0;
    for (double t : turns) sum += t;
    state.counters["mean_us"] = turns.empty() ? 0 : sum / double(turns.size());
    state.counters["p99_us"] = turns.empty() ? 0 : turns[std::min(turns.size() - 1, turns.size() * 99 / 100)];
    state.counters["reply_bytes"] =
        turns.empty() ? 0 : double(sink.bytes.load() - bytesBefore) / double(turns.size());
}

void BM_InputPageUpdateSteady(benchmark::State& state) { runInputPage(state, false); }
void BM_InputPageUpdateForced(benchmark::State& state) { runInputPage(state, true); }

}  // namespace

BENCHMARK(BM_InputPageUpdateSteady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPageUpdateForced)->Unit(benchmark::kMicrosecond);
