// SPDX-License-Identifier: GPL-3.0-or-later
// One remote-control request that reads every parameter of the real tree but
// the buttons (which a read would press), answered in test frames into a
// socket whose far end only counts. Target: under 2 ms mean.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/DisplayRefresh.h"
#include "tests/app/RefreshSupport.h"
#include "web/server/JsonApi.h"

namespace {

// Services with no effect beyond one trigger slot per client, which starts at zero and keeps what
// the handler stores there from one request to the next.
struct NoServices final : web::UpdateServices {
    int32_t triggers[web::kWebClients] = {};
    void markChanged() override {}
    int32_t& lastTrigger(int client) override { return triggers[client]; }
    bool webReady() const override { return true; }
};

}  // namespace

static void BM_JsonReadWholeTree(benchmark::State& state) {
    refreshtest::RefreshModel m;
    refreshParametersThrice(*m.tree, *m.model);
    // Each id adds an empty object and a comma, and the last comma then becomes the closing brace:
    // ids 7 and 9 give -1/{"7":{},"9":{}}.
    std::string document = "-1/{";
    int ids = 0;
    for (size_t i = 0; i < m.tree->size(); ++i) {
        const Param* p = m.tree->at(i);
        // The lookup must lead back to the same parameter, so an id held by two entries is asked
        // for once.
        if (p->id < 0 || p->typeCode == TypeButton || m.tree->getParam(p->id) != p) continue;
        document += "\"" + std::to_string(p->id) + "\":{},";
        ++ids;
    }
    document.back() = '}';

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::atomic<long long> received{0};
    // Reads while the replies are written; otherwise the socket's buffer would fill and the writer
    // could not go on.
    std::thread counter([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fds[1], chunk, sizeof chunk, 0)) > 0;) received.fetch_add(n);
    });
    auto out = std::make_unique<web::OutputBuffer>();
    web::HttpRequestState request;
    request.frameMode = true;
    request.fakeWebSocket = true;
    request.paramTree = m.tree.get();
    NoServices services;
    std::vector<double> times;
    web::Reply reply = web::Reply::streamed(fds[0], *out, request.upgraded);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        web::answerJsonRequest(reply, request, document.c_str(), 29, services);
        // The clock is read before push_back runs, so growth of the vector stays out of these
        // figures.
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::shutdown(fds[0], SHUT_WR);
    // The shutdown has to come first: it makes recv return 0 once the remaining bytes are read,
    // which ends the loop. After the join the total is final.
    counter.join();
    ::close(fds[0]);
    ::close(fds[1]);
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["ids"] = ids;
    state.counters["reply_bytes"] = double(received.load()) / double(std::max<size_t>(times.size(), 1));
    state.counters["mean_us"] = times.empty() ? 0.0 : sum / double(times.size());
    // Relies on the sort above: 200 times give index 198, the second longest.
    state.counters["p99_us"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
}
BENCHMARK(BM_JsonReadWholeTree)->Unit(benchmark::kMicrosecond);
