// SPDX-License-Identifier: GPL-3.0-or-later
// The web server under load on loopback: HTTP/1.0 without keep-alive, 10
// clients each connecting anew for every request (state.range(0) requests a
// client per iteration); replies of another size count as failures.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/RefreshSupport.h"
#include "tests/web/support/Client.h"
#include "web/server/HttpServer.h"

namespace benchsupport {

inline void runRequestLoad(benchmark::State& state, std::shared_ptr<web::HttpRouter> router, const std::string& request,
                           std::size_t replySize) {
    refreshtest::RefreshModel model;
    model.app.model = model.model.get();
    model.app.paramTree = model.tree.get();
    web::ServerOptions options;
    options.anyFreePort = true;
    web::HttpServer server(std::move(router), options);
    if (!server.start(model.app, 0, "127.0.0.1")) {
        state.SkipWithError("cannot listen");
        return;
    }
    const int port = server.boundPort();
    constexpr int kClients = 10;
    const int perClient = static_cast<int>(state.range(0));
    std::atomic<long> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                for (int r = 0; r < perClient; ++r) {
                    webtest::Client c(port);
                    c.send(request);
                    if (c.readAll().size() != replySize) failures.fetch_add(1);
                }
            });
        }
        for (std::thread& t : clients) t.join();
    }
    server.stop();
    state.SetItemsProcessed(state.iterations() * kClients * perClient);
    state.counters["failures"] = static_cast<double>(failures.load());
}

}  // namespace benchsupport
