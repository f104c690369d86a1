// SPDX-License-Identifier: GPL-3.0-or-later
// permessage-deflate of one outgoing update reply and of one incoming request:
// a reply of four 2048-column scope records (per column the lowest and highest
// row of a 1 kHz sine with a little noise, 600 rows high, as 16-bit words),
// compressed as the server sends it (its window, no context takeover),
// and a 8 KB request path inflated. Counters: bytes per second of the
// uncompressed message and the compressed size as a share of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "web/content/WidgetRecord.h"
#include "web/server/MessageDeflate.h"

namespace {

std::vector<uint16_t> scopeReply() {
    std::vector<uint16_t> words;
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0.0, 0.01);
    double phase = 0.0;
    for (int record = 0; record < 4; ++record) {
        words.insert(words.end(), {23, 4100, static_cast<uint16_t>(10389 + record), 0, 0, 0, 1});
        for (int column = 0; column < 2048; ++column) {
            double low = 1.0;
            double high = -1.0;
            for (int s = 0; s < 19; ++s) {  // 0.2 s of 192 kHz over 2048 columns
                const double v = 0.8 * std::sin(phase) + noise(random);
                phase += 2.0 * std::numbers::pi * 1000.0 / 192000.0;
                low = std::min(low, v);
                high = std::max(high, v);
            }
            words.push_back(static_cast<uint16_t>((1.0 - high) * 299.5));
            words.push_back(static_cast<uint16_t>((1.0 - low) * 299.5));
        }
        words.push_back(web::kRecordEnd);
    }
    return words;
}

struct Counting {
    std::size_t bytes = 0;
};

void count(void* context, uint8_t*, std::size_t size, bool, bool) { static_cast<Counting*>(context)->bytes += size; }

void BM_DeflateScopeReply(benchmark::State& state) {
    const std::vector<uint16_t> words = scopeReply();
    const auto* data = reinterpret_cast<const uint8_t*>(words.data());
    const std::size_t size = 2 * words.size();
    web::MessageDeflate deflate;
    Counting out;
    for (auto _ : state) {
        out.bytes = 0;
        deflate.deflatePart(data, size, true, true, web::kDeflateWindowBits, count, &out);
        benchmark::DoNotOptimize(out.bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["compressed_share"] = static_cast<double>(out.bytes) / static_cast<double>(size);
}
BENCHMARK(BM_DeflateScopeReply);

void BM_InflateRequest(benchmark::State& state) {
    std::string path = "/update31999/";
    for (int i = 0; path.size() < 8000; ++i) path += std::to_string(10000 + i % 600) + ",0,0,0,0/";
    web::MessageDeflate deflate;
    std::vector<uint8_t> compressed;
    deflate.deflatePart(
        reinterpret_cast<const uint8_t*>(path.data()), path.size(), true, true, 15,
        [](void* context, uint8_t* bytes, std::size_t n, bool, bool) {
            auto* v = static_cast<std::vector<uint8_t>*>(context);
            v->insert(v->end(), bytes, bytes + n);
        },
        &compressed);
    std::vector<uint8_t> out(web::kMessageLimit + 1);
    std::size_t produced = 0;
    for (auto _ : state) {
        deflate.inflateMessage(compressed.data(), compressed.size(), out.data(), web::kMessageLimit, produced);
        benchmark::DoNotOptimize(produced);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_InflateRequest);

}  // namespace

BENCHMARK_MAIN();
