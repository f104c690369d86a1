// SPDX-License-Identifier: GPL-3.0-or-later
// Remote-control scripts against the program's own routes on a server with no
// sound card (no block of samples ever comes, so every request waits out its
// pacing): requests per second of one client alone, then of twenty together,
// and their ratio. Every client connects anew for each request, as curl does,
// all from one address, as scripts on one machine would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "params/Param.h"
#include "params/ParamIds.h"
#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// "/json-1/" with {"457":{}}: reads one setting.
const std::string kRequest = "GET /json-1/%7B%22457%22%3A%7B%7D%7D HTTP/1.0\r\n\r\n";

struct Load {
    double perSecond = 0;
    long failures = 0;  // anything but a 200 reply, 503 included
};

Load runClients(int port, int clients, std::chrono::milliseconds length) {
    std::atomic<long> done{0};
    std::atomic<long> failures{0};
    const auto until = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < until) {
                webtest::Client c(port);
                c.send(kRequest);
                const std::string reply = c.readAll(std::chrono::seconds(10));
                if (reply.rfind("HTTP/1.0 200", 0) == 0) {
                    done.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                }
            }
        });
    }
    const auto begin = Clock::now();
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return {static_cast<double>(done.load()) / seconds, failures.load()};
}

void BM_TwentyRemoteClientsAgainstOne(benchmark::State& state) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    model.param(param_id::kWhitelist).setValueText(0, "127.0.0.0/8");
    web::ServerOptions options;
    options.anyFreePort = true;
    web::HttpServer server(nullptr, options);
    if (!server.start(model.app, 0, "127.0.0.0/8")) {
        state.SkipWithError("cannot listen");
        return;
    }
    const int port = server.boundPort();
    Load one;
    Load twenty;
    for (auto _ : state) {
        one = runClients(port, 1, std::chrono::seconds(2));
        twenty = runClients(port, 20, std::chrono::seconds(2));
    }
    server.stop();
    state.counters["one_client_per_s"] = one.perSecond;
    state.counters["twenty_clients_per_s"] = twenty.perSecond;
    state.counters["ratio"] = one.perSecond > 0 ? twenty.perSecond / one.perSecond : 0;
    state.counters["failures"] = static_cast<double>(one.failures + twenty.failures);
}
BENCHMARK(BM_TwentyRemoteClientsAgainstOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
