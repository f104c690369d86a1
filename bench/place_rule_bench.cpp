// SPDX-License-Identifier: GPL-3.0-or-later
// The place rule over a full table of 256 places, as the listener asks it for
// every newcomer while the table is full: crowds of one place per network, of
// two networks, and of eight addresses at their share. The target is at most
// 2 µs a call.
#include <benchmark/benchmark.h>

#include <vector>

#include "web/server/PlaceRule.h"

namespace {

using web::Place;
using web::PlaceUse;

constexpr uint32_t kOperator = 0x7F000001;  // 127.0.0.1

// The operator's page, and the crowd's idle WebSockets in the rest, from address(i).
template <typename Address>
std::vector<Place> crowdTable(web::PlaceClock::time_point now, Address address) {
    std::vector<Place> table(web::kMostPlaces);
    table[0] = {kOperator, PlaceUse::Socket, true, now - std::chrono::milliseconds(50)};
    for (int i = 1; i < web::kMostPlaces; ++i) {
        table[i] = {address(i), i % 3 ? PlaceUse::SilentSocket : PlaceUse::Socket, true,
                    now - std::chrono::milliseconds(1000 + 7 * i)};
    }
    return table;
}

void runRule(benchmark::State& state, const std::vector<Place>& table, uint32_t newcomer,
             web::PlaceClock::time_point now) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::placeToFree(table.data(), static_cast<int>(table.size()), newcomer, now));
    }
}

void BM_PlaceRule(benchmark::State& state) {
    const auto now = web::PlaceClock::now();
    switch (state.range(0)) {
        case 0:  // each in a /24 of its own: the operator's tie
            runRule(state, crowdTable(now, [](int i) { return 0x7F000001u + (static_cast<uint32_t>(i) << 8); }),
                    kOperator, now);
            break;
        case 1:  // two /24s: one of them reconnecting, refused
            runRule(state, crowdTable(now, [](int i) { return 0x7F000100u + (i % 2 ? 0x100u : 0u) + i / 2 + 1; }),
                    0x7F0002F0, now);
            break;
        default:  // eight addresses of the operator's network at their share
            runRule(state, crowdTable(now, [](int i) { return 0x7F000002u + static_cast<uint32_t>(i % 8); }),
                    kOperator, now);
            break;
    }
}
BENCHMARK(BM_PlaceRule)->ArgName("crowd")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
