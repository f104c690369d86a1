// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LogSinks.h"
#include "core/Logger.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TessarelLogger {
namespace {

using namespace std::chrono_literals;

// Puts the logger under load from several threads and checks that what its sinks received is
// whole, in order and accounted for. Producers log text that can be rebuilt from the two numbers
// in it, so tally parses a line, builds the expected text again and compares the two. The clock
// stands still, so lines share one fixed prefix. Lines come back either from a log file or from a
// vector that LineSink fills on the logger's thread; the vector is read only under its mutex.
constexpr int kProducers = 8;

// Built from local time fields, so the printed clock time matches kPrefix in whatever zone the
// tests run. The last field is milliseconds: 12 prints as .012. Change both constants together.
const int64_t kStamp = platform::fromLocalTime(platform::LocalTime{2024, 3, 5, 7, 8, 9, 12});
constexpr const char* kPrefix = "2024-03-05 07:08:09.012 ";

// getline drops the newline that LineSink keeps, and tally accepts both forms. A file that can't
// be opened gives an empty list, which then fails the check for one shutdown line.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Holds references only: the mutex and the vector belong to the test and must outlive the logger
// that owns this sink.
class LineSink final : public LogSink {
public:
    LineSink(std::mutex& mutex, std::vector<std::string>& lines) : mutex_(mutex), lines_(lines) {}
    void write(const LogRecord&, std::string_view line) override {
        std::lock_guard lock(mutex_);
        // Makes an owned string from the view, so the line can be read after write has returned.
        lines_.emplace_back(line);
    }

private:
    std::mutex& mutex_;
    std::vector<std::string>& lines_;
};

// Each producer's text carries its number, a sequence number and a filler whose
// length varies, so that a torn or mixed line cannot look like a whole one.
std::string fillerFor(int producer, int n) { return std::string(size_t(20 + (n * 7 + producer) % 300), char('a' + producer)); }

// A producer gets an entry in seen only once a well-formed line of its own turns up.
struct Tally {
    std::map<int, std::vector<int>> seen;  // producer -> sequence numbers in order
    int malformed = 0;
    uint64_t reportedDrops = 0;  // sum of the "N log records dropped" lines
    int shutdowns = 0;
    bool shutdownLast = false;
};

// Checks every line against the exact text its producer logged.
Tally tally(const std::vector<std::string>& lines) {
    // A line is tried as the shutdown line, then as a drop report, then as a producer's line; what
    // fits none of them is malformed.
    Tally t;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line == std::string(kPrefix) + "--------Shutdown: ") {
            ++t.shutdowns;
            // Worked out again for each shutdown line, so it ends up true only if the last one
            // found is also the final line.
            t.shutdownLast = i + 1 == lines.size();
            continue;
        }
        const std::string warning = std::string(kPrefix) + " warning: ";
        unsigned long long drops = 0;
        char tail[32] = {};
        // A result of 1 means the number was read and no further word followed. A text cut short
        // after the number also gives 1, so the line is rebuilt from drops and compared in full.
        if (line.rfind(warning, 0) == 0 &&
            std::sscanf(line.c_str() + warning.size(), "%llu log records dropped%31s", &drops, tail) == 1 &&
            line == warning + fmt::format("{} log records dropped", drops)) {
            t.reportedDrops += drops;
            continue;
        }
        int producer = -1;
        int n = -1;
        const std::string head = std::string(kPrefix) + "    info: p";
        // The range checks must stand before fillerFor: a negative n could give a negative length,
        // which turns huge as size_t. For producer 2 and n 50 the filler is 20 + (352 % 300) = 72
        // times the letter c.
        if (line.rfind(head, 0) != 0 || std::sscanf(line.c_str() + head.size(), "%d n%d", &producer, &n) != 2 ||
            producer < 0 || producer >= kProducers || n < 0 ||
            line != head + fmt::format("{} n{} {}", producer, n, fillerFor(producer, n))) {
            ++t.malformed;
            continue;
        }
        t.seen[producer].push_back(n);
    }
    return t;
}

void produce(Logger& logger, int producer, int count) {
    for (int n = 0; n < count; ++n) {
        logger.log(LevelInfo, "p{} n{} {}", producer, n, fillerFor(producer, n));
        // Yields after the 32nd, 64th and so on, which gives the logger's thread a chance to
        // drain. Drops may still happen, and the test counts them.
        if (n % 32 == 31) std::this_thread::yield();
    }
}

TEST(LoggerConcurrency, ProducersWhileTheThreadDrainsIntoTheFile) {
    constexpr int kPerProducer = 3000;
    testsupport::TempFolder temp{"tessarel-logconc"};
    platform::FakeWallClock clock(kStamp);
    std::string path;
    uint64_t dropped = 0;
    {
        Logger logger(clock);
        auto file = std::make_unique<DailyFileSink>(temp.path(), 100'000'000, kStamp);
        // The path has to be read before the file sink is moved into the trace buffer, since file
        // is null afterwards.
        path = file->currentPath();
        logger.addSink(std::make_unique<TraceBufferSink>(std::move(file)));
        logger.setEnabled(true);
        logger.start();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) producers.emplace_back(produce, std::ref(logger), p, kPerProducer);
        // Producers finish before shutdown, so no call comes too late. Late calls are not counted
        // as drops, and the sum below would not add up.
        for (auto& t : producers) t.join();
        logger.shutdown();
        // Read after shutdown, when the count is final, and before the block destroys the logger.
        dropped = logger.droppedCount();
    }

    const Tally t = tally(readLines(path));
    EXPECT_EQ(t.malformed, 0);
    EXPECT_EQ(t.shutdowns, 1);
    EXPECT_TRUE(t.shutdownLast);
    uint64_t written = 0;
    for (const auto& [producer, numbers] : t.seen) {
        // Strictly increasing: each record at most once, in the order its producer logged it.
        for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "producer " << producer;
        written += numbers.size();
    }
    EXPECT_GT(written, 0u);
    // 8 producers with 3000 calls make 24000: if 500 were dropped, exactly 23500 must be in the
    // file.
    EXPECT_EQ(written + dropped, uint64_t(kProducers) * kPerProducer);
    EXPECT_EQ(t.reportedDrops, dropped) << "every drop is told, before the shutdown";
}

// Drops aren't balanced here, because calls after shutdown vanish without being counted. What must
// hold is that lines are whole, in order, and end with one shutdown line.
TEST(LoggerConcurrency, ShutdownWhileProducersLog) {
    platform::FakeWallClock clock(kStamp);
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> producers;
    {
        Logger logger(clock);
        logger.addSink(std::make_unique<LineSink>(mutex, lines));
        logger.setEnabled(true);
        logger.start();
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                // Relaxed order is enough: the flag only ends the loop and hands over no other
                // data.
                for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                    logger.log(LevelInfo, "p{} n{} {}", p, n, fillerFor(p, n));
                    calls.fetch_add(1, std::memory_order_relaxed);
                    if (n % 16 == 15) std::this_thread::yield();
                }
            });
        }
        while (calls.load() < 5000) std::this_thread::yield();
        const auto begin = std::chrono::steady_clock::now();
        logger.shutdown();
        // A steady stream of new records must not keep shutdown from ending.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
        // Calls after shutdown return at once and are dropped.
        const int before = calls.load();
        while (calls.load() < before + 1000) std::this_thread::yield();
        stop = true;
        // The threads hold a reference to logger, so they are joined inside the block, before it
        // is destroyed.
        for (auto& t : producers) t.join();
    }
    std::lock_guard lock(mutex);
    const Tally t = tally(lines);
    EXPECT_EQ(t.malformed, 0);
    EXPECT_EQ(t.shutdowns, 1);
    EXPECT_TRUE(t.shutdownLast);
    for (const auto& [producer, numbers] : t.seen)
        for (size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << "producer " << producer;
}

TEST(LoggerConcurrency, ControlCallsWhileRunning) {
    platform::FakeWallClock clock(kStamp);
    std::mutex mutex;
    std::vector<std::string> first;
    std::vector<std::string> added;
    // Declared before logger, like the lines and their mutex, so these outlive it: locals are
    // destroyed in reverse order.
    std::atomic<int> taskRuns{0};
    Logger logger(clock);
    logger.addSink(std::make_unique<LineSink>(mutex, first));
    logger.setEnabled(true);
    logger.start();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) threads.emplace_back([&, p] {
        for (int n = 0; !stop.load(); ++n) logger.log(LevelInfo, "p{} n{} {}", p, n, fillerFor(p, n));
    });
    // Replaces the task over and over while the logger's thread may be running it, and mixes in
    // wake-ups and state reads.
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            logger.setPeriodicTask([&] { taskRuns.fetch_add(1); });
            logger.wake();
            (void)logger.droppedCount();
            (void)logger.isEnabled();
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    // Lets the first sink collect some records alone, so that the second one joins midway.
    std::this_thread::sleep_for(20ms);
    logger.addSink(std::make_unique<LineSink>(mutex, added));
    // One deadline for both waits below: together they take about five seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // Held for the size check only. Sleeping with it would block LineSink::write and with
            // it the logger's thread.
            std::lock_guard lock(mutex);
            if (added.size() >= 100) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    while (taskRuns.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& t : threads) t.join();
    logger.shutdown();

    std::lock_guard lock(mutex);
    EXPECT_GE(added.size(), 100u);
    EXPECT_GE(taskRuns.load(), 3);
    EXPECT_EQ(tally(first).malformed, 0);
    EXPECT_EQ(tally(added).malformed, 0);
    // The later sink saw a tail of what the first one saw.
    ASSERT_LE(added.size(), first.size());
    // Compares from the back: if first holds A B C D, added may hold C D. The size check above
    // must come first, as this call reads added.size() elements of first without a bound of its
    // own.
    EXPECT_TRUE(std::equal(added.rbegin(), added.rend(), first.rbegin()));
}

}  // namespace
}  // namespace TessarelLogger
