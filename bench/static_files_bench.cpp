// SPDX-License-Identifier: GPL-3.0-or-later
// Requests per second for a 1 KiB embedded file on loopback: HTTP/1.0
// without keep-alive, 10 clients each connecting anew for every request,
// the file route running outside the route locks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"
#include "web/server/StaticRoutes.h"

namespace {

const char* const kNames[] = {"file.js"};
const uint32_t kOffsets[] = {0};
const uint32_t kSizes[] = {1024};
const std::string kBlock(1024, 'f');
const web::EmbeddedFileTable kTable{1, kNames, kOffsets, kSizes, reinterpret_cast<const uint8_t*>(kBlock.data())};

class FileRouter final : public web::HttpRouter {
public:
    bool needsRouteLocks(const char*) const override { return false; }
    void routeRequest(web::RouteContext& c) override {
        web::serveFileRoute(kTable, "", c.socket, c.state.path, c.receiveBuffer);
    }
};

void BM_EmbeddedFileRequestsPerSecond(benchmark::State& state) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    const int port = webtest::freePort();
    web::HttpServer server(std::make_shared<FileRouter>());
    if (!server.start(model.app, port, "127.0.0.1")) {
        state.SkipWithError("cannot listen");
        return;
    }
    const std::size_t expected =
        std::strlen("HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
                    "Cache-Control: hmax-age=3600\r\n\r\n") + 1024;
    constexpr int kClients = 10;
    const int perClient = static_cast<int>(state.range(0));
    std::atomic<long> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                for (int r = 0; r < perClient; ++r) {
                    webtest::Client c(port);
                    c.send("GET /file.js HTTP/1.0\r\n\r\n");
                    if (c.readAll().size() != expected) failures.fetch_add(1);
                }
            });
        }
        for (std::thread& t : clients) t.join();
    }
    server.stop();
    state.SetItemsProcessed(state.iterations() * kClients * perClient);
    state.counters["failures"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_EmbeddedFileRequestsPerSecond)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
