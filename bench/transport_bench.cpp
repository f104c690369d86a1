// SPDX-License-Identifier: GPL-3.0-or-later
// Costs on the encode and send threads: the erasure code of one group
// (target under 1 ms for k = 64, m = 8, 1200-byte blocks) and the protection
// of one datagram (target under 5 us for 1200 bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/InstanceConfig.h"
#include "transport/ErasureCode.h"
#include "transport/StreamProtector.h"

namespace {

void BM_ErasureEncodeGroup(benchmark::State& state) {
    const int k = int(state.range(0));
    const int m = int(state.range(1));
    const int size = int(state.range(2));
    std::mt19937 random(1);
    std::vector<std::vector<uint8_t>> blocks(static_cast<size_t>(k), std::vector<uint8_t>(static_cast<size_t>(size)));
    std::vector<const uint8_t*> pointers;
    for (auto& block : blocks) {
        for (auto& b : block) b = uint8_t(random());
        pointers.push_back(block.data());
    }
    std::vector<uint8_t> recovery(size_t(m) * size_t(size));
    ErasureCodeContext context;
    for (auto _ : state) {
        if (erasureEncode(context, k, m, pointers.data(), recovery.data(), size) != 0) state.SkipWithError("refused");
        benchmark::DoNotOptimize(recovery.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k * size);
}
BENCHMARK(BM_ErasureEncodeGroup)->Args({64, 8, 1200})->Args({4, 2, 1200})->Args({10, 12, 1200})->Unit(benchmark::kMicrosecond);

void BM_ProtectPacket(benchmark::State& state) {
    TessarelInstanceConfig config;
    config.streamSettings.setCurrentKey("000102030405060708090a0b0c0d0e0f");
    config.streamSettings.protectionEnabled = true;
    StreamEncryptor protector(&config);
    const uint32_t n = uint32_t(state.range(0));
    std::vector<uint8_t> datagram(4096, 0x5A);
    std::vector<uint8_t> slot(4096);
    for (auto _ : state) {
        std::copy(datagram.begin(), datagram.begin() + n, slot.begin());  // the send thread's slot copy
        benchmark::DoNotOptimize(protector.protectPacket(slot.data(), n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_ProtectPacket)->Arg(1200)->Arg(4095);

}  // namespace
