// SPDX-License-Identifier: GPL-3.0-or-later
// Requests per second of the web server on loopback: HTTP/1.0 without
// keep-alive, 10 clients each connecting anew for every request, a fixed
// 100-byte reply from a router that takes the route locks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/HttpLoad.h"

namespace {

class FixedReplyRouter final : public web::HttpRouter {
public:
    bool needsRouteLocks(const char*) const override { return true; }
    void routeRequest(web::RouteContext& c) override {
        static const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" +
                                         std::string(100 - 45, 'x');  // 100 bytes in all
        c.reply.write(reply.c_str());
    }
};

void BM_RequestsPerSecond(benchmark::State& state) {
    benchsupport::runRequestLoad(state, std::make_shared<FixedReplyRouter>(), "GET /fixed HTTP/1.0\r\n\r\n", 100);
}
BENCHMARK(BM_RequestsPerSecond)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
