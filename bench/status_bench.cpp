// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of a status post on the audio thread; the target is well under 1 us.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/ErrorList.h"
#include "core/Status.h"

namespace {

// The usual case: the logger thread keeps draining into the routed error list.
void BM_StatusPostFloat(benchmark::State& state) {
    StatusMessageRing ring;
    ErrorListTable table;
    ring.routeTo(&table);
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ring.drain();
            std::this_thread::yield();
        }
    });
    float value = 0.0f;
    for (auto _ : state) {
        ring.postKeyed(StatusWarning, 1, "Input level {:.1f} dBFS", value);
        value += 0.25f;
    }
    stop.store(true);
    drainer.join();
    state.counters["dropped"] = double(ring.droppedCount());
}
BENCHMARK(BM_StatusPostFloat);

// Nobody drains: every post first discards the oldest entry.
void BM_StatusPostFloatFullQueue(benchmark::State& state) {
    StatusMessageRing ring;
    float value = 0.0f;
    for (auto _ : state) {
        ring.post(StatusWarning, "Input level {:.1f} dBFS", value);
        value += 0.25f;
    }
    state.counters["dropped"] = double(ring.droppedCount());
}
BENCHMARK(BM_StatusPostFloatFullQueue);

// The drain side per message: line prefix, held/routing step and the table.
void BM_StatusDrainPerMessage(benchmark::State& state) {
    StatusMessageRing ring;
    ErrorListTable table;
    ring.routeTo(&table);
    constexpr int kBatch = StatusMessageRing::kQueueSlots;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) ring.postKeyed(StatusWarning, 1, "Input level {:.1f} dBFS", float(i));
        state.ResumeTiming();
        ring.drain();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StatusDrainPerMessage);

void BM_ErrorListSerializeFull(benchmark::State& state) {
    ErrorListTable table;
    char text[ErrorListTable::kTextSize + 1];
    for (int i = 0; i < ErrorListTable::kSlots; ++i) {
        std::memset(text, 'a' + i % 26, sizeof text - 1);
        text[0] = char('0' + i / 26);
        text[sizeof text - 1] = '\0';
        table.addMessage(text, 0);
    }
    int length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(table.serialize(0, &length));
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_ErrorListSerializeFull);

}  // namespace
