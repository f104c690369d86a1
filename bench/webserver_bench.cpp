// SPDX-License-Identifier: GPL-3.0-or-later
// Requests per second of the web server on loopback: HTTP/1.0 without
// keep-alive, 10 clients each connecting anew for every request, a fixed
// 100-byte reply from a router that takes the route locks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"

namespace {

class FixedReplyRouter final : public web::HttpRouter {
public:
    bool needsRouteLocks(const char*) const override { return true; }
    void routeRequest(web::RouteContext& c) override {
        static const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" +
                                         std::string(100 - 45, 'x');  // 100 bytes in all
        web::sendString(c.socket, reply.c_str());
    }
};

void BM_RequestsPerSecond(benchmark::State& state) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    const int port = webtest::freePort();
    web::HttpServer server(std::make_shared<FixedReplyRouter>());
    if (!server.start(model.app, port, "127.0.0.1")) {
        state.SkipWithError("cannot listen");
        return;
    }
    constexpr int kClients = 10;
    const int perClient = static_cast<int>(state.range(0));
    std::atomic<long> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                for (int r = 0; r < perClient; ++r) {
                    webtest::Client c(port);
                    c.send("GET /fixed HTTP/1.0\r\n\r\n");
                    if (c.readAll().size() != 100) failures.fetch_add(1);
                }
            });
        }
        for (std::thread& t : clients) t.join();
    }
    server.stop();
    state.SetItemsProcessed(state.iterations() * kClients * perClient);
    state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_RequestsPerSecond)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
