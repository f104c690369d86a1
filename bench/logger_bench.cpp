// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of a log call on the caller's side; the goal is well under 1 microsecond.
#include "core/Logger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace TessarelLogger;

class CountingSink final : public LogSink {
public:
    explicit CountingSink(std::atomic<uint64_t>& count) : count_(count) {}
    void write(const LogRecord& record, std::string_view line) override {
        benchmark::DoNotOptimize(line.data());
        if (record.level != ControlShutdown) count_.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<uint64_t>& count_;
};

// Meter-like values: fixed-point formatting of huge numbers is slower and unrealistic.
float meterValue(int& step) {
    const float value = -60.0f + 0.1f * float(step);
    step = step == 599 ? 0 : step + 1;
    return value;
}

// Calls that find room in the queue: the timer stops every 128 calls until the
// thread has written them, so no call is a cheap drop.
void BM_LogOneFloat(benchmark::State& state) {
    std::atomic<uint64_t> written{0};
    Logger logger;
    logger.addSink(std::make_unique<CountingSink>(written));
    logger.setEnabled(true);
    logger.start();
    int step = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        logger.log(LevelInfo, "input level {:.2f} dB", meterValue(step));
        if (++calls % 128 == 0) {
            state.PauseTiming();
            while (written.load(std::memory_order_acquire) + logger.droppedCount() < calls) std::this_thread::yield();
            state.ResumeTiming();
        }
    }
    logger.shutdown();
    state.counters["dropped"] = double(logger.droppedCount());
}
BENCHMARK(BM_LogOneFloat);

// Calls as fast as the caller can make them; once the queue is full most are dropped.
void BM_LogOneFloatFlood(benchmark::State& state) {
    std::atomic<uint64_t> written{0};
    Logger logger;
    logger.addSink(std::make_unique<CountingSink>(written));
    logger.setEnabled(true);
    logger.start();
    int step = 0;
    for (auto _ : state) logger.log(LevelInfo, "input level {:.2f} dB", meterValue(step));
    logger.shutdown();
    state.counters["dropped"] = double(logger.droppedCount());
}
BENCHMARK(BM_LogOneFloatFlood);

void BM_LogDisabled(benchmark::State& state) {
    Logger logger;
    float value = -12.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        logger.log(LevelInfo, "input level {:.2f} dB", value);
    }
}
BENCHMARK(BM_LogDisabled);

// Wake-ups of the logger thread while nothing is logged, with the status
// ring's drain as its task as in the program: each wake-up runs the task
// once. The target is at most 10 a second.
void BM_IdleWakeupsPerSecond(benchmark::State& state) {
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> runs{0};
    Logger logger;
    logger.addSink(std::make_unique<CountingSink>(written));
    logger.setEnabled(true);
    logger.setPeriodicTask([&] { runs.fetch_add(1, std::memory_order_relaxed); });
    logger.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double seconds = 0.0;
    uint64_t wakeups = 0;
    for (auto _ : state) {
        const uint64_t before = runs.load();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        wakeups += runs.load() - before;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    logger.shutdown();
    state.counters["wakeups_per_s"] = double(wakeups) / seconds;
}
BENCHMARK(BM_IdleWakeupsPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
