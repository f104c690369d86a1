// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Logger.h"

#include "core/LogSinks.h"
#include "core/Status.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TessarelLogger {
namespace {

using namespace std::chrono_literals;

// Checks the logger through its sinks: the text of its lines, the bounded queue and its drop
// reports, allocation, shutdown, and the work of its thread. A fake clock stands still unless a
// test moves it, so expected lines can be written out in full. Sinks copy what they get into state
// held by shared_ptr, which the test can still read once the logger is gone. Tests either shut the
// logger down before reading, which writes out the queue, or wait with a time limit for the
// running thread.
int64_t localStamp(int year, int month, int day, int hour, int minute, int second, int ms) {
    return platform::fromLocalTime(platform::LocalTime{year, month, day, hour, minute, second, ms});
}

const int64_t kStamp = localStamp(2024, 3, 5, 7, 8, 9, 12);
constexpr const char* kPrefix = "2024-03-05 07:08:09.012 ";

// Owns copies of the text and the line, so it stays valid after the write call that delivered
// them.
struct Written {
    int level;
    std::string text;
    int64_t time;
    std::string line;
};

// What a sink was given, kept after the logger (and the sink) are gone.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Written> items;

    // Returns a copy, so a test can index it freely while the logger's thread goes on appending.
    std::vector<Written> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
    // The condition is checked before sleeping, so records that arrived earlier count too. More
    // than count also passes; false means the time ran out.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return items.size() >= count; });
    }
};

class RecordingSink final : public LogSink {
public:
    explicit RecordingSink(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
    void write(const LogRecord& record, std::string_view line) override {
        std::lock_guard lock(recording_->mutex);
        recording_->items.push_back(Written{record.level, record.text, record.time, std::string(line)});
        // Pairs with waitForCount, which looks at the number of items again after each notice.
        recording_->changed.notify_all();
    }

private:
    // Shared with the test, so the recording lives on whichever of the two lets go first.
    std::shared_ptr<Recording> recording_;
};

// A logger at the fixed time with a recording sink, enabled, not yet started.
struct RecordedLogger {
    RecordedLogger() {
        logger.addSink(std::make_unique<RecordingSink>(recording));
        logger.setEnabled(true);
    }
    // The order of these members matters twice. The clock must exist before the logger that refers
    // to it and be destroyed after it, and the tests unpack the three by position as clock,
    // recording, logger.
    platform::FakeWallClock clock{kStamp};
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    Logger logger{clock};
};

LogRecord makeRecord(int level, const std::string& text, int64_t time) {
    LogRecord record{};
    record.level = level;
    // Text too long for the field is cut and still ends in a null byte. Passing it through "%s"
    // keeps percent signs in it from being read as a format.
    std::snprintf(record.text, sizeof record.text, "%s", text.c_str());
    record.time = time;
    return record;
}

std::string formatted(const LogRecord& record) {
    char line[kMaxLineBytes];
    // The returned length sets the end of the string, so nothing here relies on a null byte in the
    // buffer.
    return std::string(line, formatLogLine(record, line));
}

// Runs a started logger with a recording sink and returns what reached the sink
// after shutdown.
std::vector<Written> logAndShutDown(const std::function<void(Logger&)>& calls) {
    platform::FakeWallClock clock(kStamp);
    auto recording = std::make_shared<Recording>();
    Logger logger(clock);
    logger.addSink(std::make_unique<RecordingSink>(recording));
    logger.setEnabled(true);
    logger.start();
    // Runs on the test's thread while the logger's own thread drains. Callers stay below the 256
    // records the queue holds, so the results don't depend on how fast it drains.
    calls(logger);
    // A thread that ends in time is joined without a word; one left behind is reported.
    testing::internal::CaptureStderr();
    logger.shutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The recording is complete by now and ends with the shutdown record, so callers expect one
    // entry more than they logged.
    return recording->snapshot();
}

TEST(LoggerFormat, LineForEveryLevelAndControlWord) {
    struct Case {
        int level;
        const char* text;
        const char* expected;
    };
    // Level words are set flush right in eight columns: "critical" fills them, "info" gets four
    // spaces. Control words are longer and get no padding.
    const Case cases[] = {
        {LevelDebug, "a\n", "2024-03-05 07:08:09.012    debug: a\n"},
        {LevelTrace, "b\n", "2024-03-05 07:08:09.012    trace: b\n"},
        {LevelInfo, "c\n", "2024-03-05 07:08:09.012     info: c\n"},
        {LevelWarning, "d\n", "2024-03-05 07:08:09.012  warning: d\n"},
        {LevelError, "e\n", "2024-03-05 07:08:09.012    error: e\n"},
        {LevelCritical, "f\n", "2024-03-05 07:08:09.012 critical: f\n"},
        {ControlShutdown, "\n", "2024-03-05 07:08:09.012 --------Shutdown: \n"},
        {ControlTrace, "\n", "2024-03-05 07:08:09.012 --------Trace: \n"},
        {ControlEndTrace, "\n", "2024-03-05 07:08:09.012 --------End trace: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string line = formatted(makeRecord(c.level, c.text, kStamp));
        EXPECT_EQ(line, c.expected);
        // The level word starts at 24: ten characters of date, a space, twelve of time and another
        // space.
        EXPECT_EQ(line.substr(24, std::strlen(levelWord(c.level))), levelWord(c.level));
    }
}

TEST(LoggerFormat, LocalTimeAndMilliseconds) {
    struct Case {
        int64_t time;
        const char* expected;
    };
    // The second case shows that the rest below a millisecond is cut, not rounded: 999 ms plus
    // 9999 ticks still prints .999 and doesn't roll over into the new year. The row for time 0
    // expects the tests to run in UTC.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00.000     info: x\n"},
        {localStamp(2023, 12, 31, 23, 59, 59, 999) + 9999, "2023-12-31 23:59:59.999     info: x\n"},
        {localStamp(2024, 2, 29, 12, 0, 0, 5), "2024-02-29 12:00:00.005     info: x\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatted(makeRecord(LevelInfo, "x\n", c.time)), c.expected);

    // The zone in force decides the clock time on the line.
    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may overwrite or free the text that getenv pointed to.
    const std::string savedTz = saved ? saved : "";
    // In POSIX notation EST5 lies five hours behind UTC and has no summer time, so 07:08 turns
    // into 02:08 when the stamp was made in UTC.
    setenv("TZ", "EST5", 1);
    // Makes the C library read TZ again; it is needed once more after the old value is put back.
    tzset();
    // Formatted under the changed zone but compared only after the zone is restored, so later
    // tests don't run in the wrong one.
    const std::string shifted = formatted(makeRecord(LevelInfo, "x\n", kStamp));
    setenv("TZ", savedTz.c_str(), 1);
    tzset();
    EXPECT_EQ(shifted, "2024-03-05 02:08:09.012     info: x\n");
}

TEST(LoggerFormat, LogCallsFormatTheirText) {
    const auto written = logAndShutDown([](Logger& logger) {
        // Doubled braces become single ones even when there are no arguments to fill in.
        logger.log(LevelInfo, "{{x}}");
        // A format that can't be parsed is logged as it stands, so the message isn't lost. The
        // call below with too few arguments ends the same way, with both of its placeholders left
        // in.
        logger.log(LevelInfo, "a {");
        logger.log(LevelWarning, "value {} {:.2f} {}", 42, 1.5f, "dB");
        // This overload takes a number ahead of the level; the number shows up neither in the text
        // nor in the line.
        logger.log(3, LevelError, "category {}", 7);
        logger.log(LevelInfo, "missing {} {}", 1);
    });
    ASSERT_EQ(written.size(), 6u);
    const std::vector<std::pair<int, std::string>> expected = {
        {LevelInfo, "{x}\n"},           {LevelInfo, "a {\n"},
        {LevelWarning, "value 42 1.50 dB\n"}, {LevelError, "category 7\n"},
        {LevelInfo, "missing {} {}\n"}, {ControlShutdown, "\n"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(written[i].level, expected[i].first);
        EXPECT_EQ(written[i].text, expected[i].second);
        EXPECT_EQ(written[i].time, kStamp);
        // levelWord already includes the padding, so prefix, word, colon and text join up to the
        // whole line.
        EXPECT_EQ(written[i].line, std::string(kPrefix) + levelWord(expected[i].first) + ": " + expected[i].second);
    }
}

TEST(LoggerFormat, LongTextIsCut) {
    const std::string longText(2000, 'x');
    const auto written = logAndShutDown([&](Logger& logger) {
        logger.log(LevelInfo, "{}", longText);
        // Uses the long text as the format itself, so the path without arguments has to cut it as
        // well.
        logger.log(LevelInfo, longText.c_str());
    });
    ASSERT_EQ(written.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        // The first of two cuts: the record keeps 510 characters and a newline, 511 in all.
        EXPECT_EQ(written[i].text, std::string(510, 'x') + "\n");
        const std::string& line = written[i].line;
        ASSERT_EQ(line.size(), 512u);
        EXPECT_EQ(line.substr(0, 34), std::string(kPrefix) + "    info: ");
        // The second cut: a line holds 512 bytes, of which 34 are the prefix (24), the level word
        // (8) and the colon with its space (2). That leaves 477 characters of text and the
        // newline, which survives both cuts.
        EXPECT_EQ(line.substr(34), std::string(511 - 34, 'x') + "\n");
    }
}

TEST(LoggerFormat, SetUpLoggingSendsLevelsToTheirPlaces) {
    testsupport::TempFolder folder{"tessarel-logger"};
    const std::string logFolder = folder.path() + "/logs";
    platform::FakeWallClock clock(kStamp);
    testing::internal::CaptureStdout();
    {
        Logger logger(clock);
        logger.start();
        // The thread runs, but the logger isn't enabled until setUpLogging, so this record must
        // appear in neither output.
        logger.log(LevelInfo, "before set-up");
        setUpLogging(logger, logFolder, 1'000'000);
        ASSERT_TRUE(logger.isEnabled());
        // Debug records reach neither standard output nor the file.
        logger.log(LevelDebug, "debug");
        // Traces are held back and get into the file only because an error follows. They are
        // missing from standard output.
        for (int i = 1; i <= 5; ++i) logger.log(LevelTrace, "trace {}", i);
        logger.log(LevelInfo, "info");
        logger.log(LevelWarning, "warning");
        logger.log(LevelError, "error");
        // Switching off affects only the calls made meanwhile: the next record is lost, while
        // those logged earlier are still written.
        logger.setEnabled(false);
        logger.log(LevelCritical, "while disabled");
        logger.setEnabled(true);
        logger.log(LevelCritical, "critical");
        logger.shutdown();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string p = kPrefix;
    // The shutdown record and the trace markers are absent here; they go to the file alone.
    EXPECT_EQ(out, p + "    info: info\n" + p + " warning: warning\n" + p + "   error: error\n" + p +
                       "critical: critical\n");

    // The file is named after the clock's local time, down to the second.
    const std::string file = testsupport::readFile(logFolder + "/tessarel_2024-03-05_07-08-09.log");
    std::string traces;
    for (int i = 1; i <= 5; ++i) traces += p + "   trace: trace " + std::to_string(i) + "\n";
    // The traces were logged before "info" but stand after "warning", right ahead of the error
    // that released them, between their two markers.
    EXPECT_EQ(file, p + "    info: info\n" + p + " warning: warning\n" + p + "--------Trace: \n" + traces + p +
                        "--------End trace: \n" + p + "   error: error\n" + p + "critical: critical\n" + p +
                        "--------Shutdown: \n");
}

TEST(LoggerQueue, FullQueueDropsAndCounts) {
    RecordedLogger r;
    auto& [clock, recording, logger] = r;
    // Nothing drains before start, so the queue fills at 256 records and the other 300 - 256 = 44
    // calls are dropped.
    for (int i = 0; i < 300; ++i) logger.log(LevelInfo, "record {}", i);
    EXPECT_EQ(logger.droppedCount(), 44u);

    logger.start();
    logger.shutdown();
    const auto written = recording->snapshot();
    // 256 queued records, one drop report and the shutdown record.
    ASSERT_EQ(written.size(), 258u);
    // A full queue keeps the oldest records and turns the new ones away.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(written[i].text, "record " + std::to_string(i) + "\n");
    // The gap is told right after the records that filled the queue.
    EXPECT_EQ(written[256].level, LevelWarning);
    EXPECT_EQ(written[256].text, "44 log records dropped\n");
    // The shutdown record found no room, and the thread still ended with it.
    EXPECT_EQ(written.back().level, ControlShutdown);
    // The shutdown record that found no room is not counted as a drop.
    EXPECT_EQ(logger.droppedCount(), 44u);
}

TEST(LoggerQueue, EachDropIsToldOnceWithTheCountSinceTheLastReport) {
    RecordedLogger r;
    auto& [clock, recording, logger] = r;
    // Four more than the queue holds, logged before the thread runs, so the number of drops is
    // exact.
    for (int i = 0; i < 260; ++i) logger.log(LevelInfo, "first {}", i);
    logger.start();
    // 256 records and the report. Waiting for them makes sure the queue is empty before the calm
    // record is logged.
    ASSERT_TRUE(recording->waitForCount(257));

    // A queue that drains in time drops nothing and says nothing more.
    logger.log(LevelInfo, "calm");
    ASSERT_TRUE(recording->waitForCount(258));
    // Gives a wrongly repeated report time to show up, since its absence can't be waited for.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recording->snapshot().size(), 258u);
    logger.shutdown();

    std::vector<std::string> reports;
    for (const Written& w : recording->snapshot())
        if (w.text.find("dropped") != std::string::npos) reports.push_back(w.text);
    EXPECT_EQ(reports, std::vector<std::string>{"4 log records dropped\n"});
    // The report follows the last of the 256 queued records directly and carries the time of the
    // logger's clock.
    EXPECT_EQ(recording->snapshot()[256].text, "4 log records dropped\n");
    EXPECT_EQ(recording->snapshot()[256].time, kStamp);
}

TEST(LoggerQueue, LogCallDoesNotAllocate) {
    platform::FakeWallClock clock(kStamp);
    Logger logger(clock);
    auto recording = std::make_shared<Recording>();
    logger.addSink(std::make_unique<RecordingSink>(recording));
    logger.setEnabled(true);
    logger.start();
    const float level = -12.5f;
    const char* name = "studio";
    const std::string_view view = "program";
    // At 300 characters this is too long to be stored inside a string object, so a copy of it made
    // during the call would show up as an allocation.
    const std::string owned(300, 'p');

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The function objects are built before counting begins, so what they may allocate themselves
    // doesn't count against the log call.
    const Case cases[] = {
        {"float", [&] { logger.log(LevelInfo, "level {:.1f} dB", level); }},
        {"text", [&] { logger.log(LevelWarning, "input {} lost", name); }},
        {"view and string", [&] { logger.log(LevelError, "{} {} {}", view, owned, 17); }},
        {"plain", [&] { logger.log(LevelInfo, "started"); }},
    };
    for (const Case& c : cases) {
        // A new scope for each case, so a failure points at the one call that allocated.
        testsupport::AllocationScope scope;
        c.call();
        EXPECT_EQ(scope.count(), 0u) << c.name;
    }
    logger.shutdown();
    EXPECT_EQ(recording->snapshot().size(), std::size(cases) + 1);

    // Dropped calls (full queue, after shutdown) allocate nothing either.
    Logger stopped(clock);
    stopped.setEnabled(true);
    // Fills the queue of a logger that was never started to exactly 256, so the next call is
    // certain to be dropped.
    for (int i = 0; i < 256; ++i) stopped.log(LevelInfo, "fill");
    testsupport::AllocationScope scope;
    stopped.log(LevelInfo, "level {:.1f} dB", level);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(stopped.droppedCount(), 1u);
}

TEST(LoggerShutdown, QueuedRecordsAreWrittenFirst) {
    const auto written = logAndShutDown([](Logger& logger) {
        // 200 records fit into the queue even if the thread hasn't drained a single one, so none
        // may be missing.
        for (int i = 0; i < 200; ++i) logger.log(LevelInfo, "n {}", i);
    });
    ASSERT_EQ(written.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(written[i].text, "n " + std::to_string(i) + "\n");
    EXPECT_EQ(written.back().level, ControlShutdown);
    EXPECT_EQ(written.back().line, std::string(kPrefix) + "--------Shutdown: \n");
}

TEST(LoggerShutdown, LifecycleEdgesAreSafe) {
    platform::FakeWallClock clock(kStamp);
    {
        // Destroyed with a record still queued and no thread to write it; this must neither hang
        // nor crash.
        Logger neverStarted(clock);
        neverStarted.setEnabled(true);
        neverStarted.log(LevelInfo, "queued, never written");
    }
    {
        Logger shutDownUnstarted(clock);
        shutDownUnstarted.shutdown();
        shutDownUnstarted.start();  // too late: no thread
        shutDownUnstarted.shutdown();
    }

    auto recording = std::make_shared<Recording>();
    {
        Logger neverShutDown(clock);
        neverShutDown.addSink(std::make_unique<RecordingSink>(recording));
        neverShutDown.setEnabled(true);
        neverShutDown.start();
        // A second start must change nothing: the record and the shutdown line are each expected
        // once.
        neverShutDown.start();
        neverShutDown.log(LevelInfo, "written by the destructor's shutdown");
    }
    auto written = recording->snapshot();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].text, "written by the destructor's shutdown\n");
    EXPECT_EQ(written[1].level, ControlShutdown);

    // A new recording, because the old one still holds the two entries checked above.
    recording = std::make_shared<Recording>();
    Logger twice(clock);
    twice.addSink(std::make_unique<RecordingSink>(recording));
    twice.setEnabled(true);
    twice.start();
    twice.log(LevelInfo, "one");
    twice.shutdown();
    EXPECT_FALSE(twice.isEnabled());
    // Enabling again doesn't revive a logger that was shut down: the next record is ignored, and
    // so are the second shutdown and the wake.
    twice.setEnabled(true);
    twice.log(LevelInfo, "after shutdown");
    twice.shutdown();
    twice.wake();
    written = recording->snapshot();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].text, "one\n");
    EXPECT_EQ(written[1].level, ControlShutdown);
    // A call after shutdown isn't a drop; only a full queue raises this count.
    EXPECT_EQ(twice.droppedCount(), 0u);
}

// Blocks in write until the test opens the gate.
struct Gate {
    // Guards the fields below. The sink sets entered and destroyed, the test sets open, and both
    // sides signal through the one condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool destroyed = false;
    std::vector<int> levels;
};

class BlockingSink final : public LogSink {
public:
    explicit BlockingSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    // Tells the test that the sink is really gone. The lock is released before gate_ is destroyed,
    // since members go only after the destructor's body.
    ~BlockingSink() override {
        std::lock_guard lock(gate_->mutex);
        gate_->destroyed = true;
        gate_->changed.notify_all();
    }
    void write(const LogRecord& record, std::string_view) override {
        std::unique_lock lock(gate_->mutex);
        gate_->entered = true;
        gate_->changed.notify_all();
        // Waiting releases the mutex, so the test can take it to open the gate. Once open, the
        // gate stays open and later records pass straight through.
        gate_->changed.wait(lock, [&] { return gate_->open; });
        gate_->levels.push_back(record.level);
    }

private:
    std::shared_ptr<Gate> gate_;
};

TEST(LoggerShutdown, StuckSinkIsLeftBehindAfterTwoSeconds) {
    auto gate = std::make_shared<Gate>();
    {
        platform::FakeWallClock clock(kStamp);
        Logger logger(clock);
        logger.addSink(std::make_unique<BlockingSink>(gate));
        logger.setEnabled(true);
        logger.start();
        logger.log(LevelInfo, "stuck");
        {
            std::unique_lock lock(gate->mutex);
            // Shutdown may begin only once the thread is stuck inside write; otherwise the test
            // might measure an ordinary, quick shutdown.
            ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
        }
        testing::internal::CaptureStderr();
        const auto begin = std::chrono::steady_clock::now();
        logger.shutdown();
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        const std::string err = testing::internal::GetCapturedStderr();
        // The lower limit leaves some slack below two seconds and shows that shutdown really
        // waited. The upper one shows that it gave up, as the gate is still closed.
        EXPECT_GE(elapsed, 1500ms);
        EXPECT_LT(elapsed, 5s);
        EXPECT_NE(err.find("Logger thread"), std::string::npos) << err;
        // Logging must still return when the thread was left behind and is still stuck.
        logger.log(LevelError, "dropped after shutdown");
    }
    // Logger and clock are gone; the thread left behind finishes on its own state.
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
    // The wait lets go of the mutex so that the sink can finish. The sink is destroyed only when
    // the thread left behind gives up its state, after the logger itself has gone.
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->destroyed; }));
    // The shutdown record was queued behind the stuck one, so the thread writes it too before it
    // ends.
    EXPECT_EQ(gate->levels, (std::vector<int>{LevelInfo, ControlShutdown}));
}

TEST(LoggerThread, PeriodicTaskRunsOnTheNamedThreadWithoutRecords) {
    platform::FakeWallClock clock(kStamp);
    auto recording = std::make_shared<Recording>();
    Logger logger(clock);
    logger.addSink(std::make_unique<RecordingSink>(recording));
    logger.setEnabled(true);

    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    std::string threadName;
    logger.setPeriodicTask([&] {
        // Linux limits thread names to 16 bytes including the null byte, so this always has room.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        threadName = name;
        // Logs from the logger's own thread, which must not wait for itself. It happens on the
        // third run only, so exactly one record is expected.
        if (++runs == 3) logger.log(LevelInfo, "from the task");
        changed.notify_all();
    });
    logger.start();
    {
        std::unique_lock lock(mutex);
        // Five runs have to come about although the test logs nothing, so the task can't depend on
        // incoming records.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return runs >= 5; }));
        EXPECT_EQ(threadName, "logger");
    }
    ASSERT_TRUE(recording->waitForCount(1));
    EXPECT_EQ(recording->snapshot()[0].text, "from the task\n");

    // A replaced task takes over; a cleared one stops running.
    std::atomic<int> secondRuns{0};
    // Replaces the first task while the thread is running; from here on runs should stand still
    // and secondRuns should grow.
    logger.setPeriodicTask([&] { secondRuns.fetch_add(1); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (secondRuns.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(secondRuns.load(), 3);
    logger.setPeriodicTask(nullptr);
    int runsAfterClear = 0;
    {
        std::lock_guard lock(mutex);
        runsAfterClear = runs;
    }
    logger.shutdown();
    std::lock_guard lock(mutex);
    // Only the first task raises runs, so any change since the clearing would mean it was still
    // being called.
    EXPECT_EQ(runs, runsAfterClear);
}

// The thread sleeps until it has something to do; each of these wakes it.
TEST(LoggerThread, AnIdleThreadWakesForEachRecordPostTaskAndShutdown) {
    RecordedLogger r;
    auto& [clock, recording, logger] = r;
    logger.start();

    // Without a task: a record after a quiet spell.
    std::this_thread::sleep_for(300ms);
    // Logged after 300 ms of quiet, when the thread has had time to fall asleep, so the call
    // itself has to wake it.
    logger.log(LevelInfo, "after a quiet spell");
    ASSERT_TRUE(recording->waitForCount(1));

    // A task set on a sleeping thread runs, and a status post reaches the ring's
    // reader through it.
    StatusMessageRing ring(&logger, clock);
    std::atomic<int> runs{0};
    logger.setPeriodicTask([&] {
        runs.fetch_add(1);
        ring.drain();
    });
    // Shared by both waits below, so the pause between them comes out of the same five seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GT(runs.load(), 0);
    std::this_thread::sleep_for(300ms);
    ring.post(StatusWarning, "posted while idle");
    auto held = [&] {
        for (const StatusMessage& m : ring.heldMessages())
            if (std::string(m.text).ends_with("posted while idle")) return true;
        return false;
    };
    while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(held());

    // Shutdown writes what is queued, in order, then the shutdown record.
    for (int i = 0; i < 50; ++i) logger.log(LevelInfo, "queued {}", i);
    logger.shutdown();
    // The task refers to ring and runs. Both are declared after the logger and are therefore
    // destroyed before it, so the task must go first.
    logger.setPeriodicTask(nullptr);
    const auto written = recording->snapshot();
    // The record after the quiet spell, the 50 queued ones and the shutdown record. The status
    // post adds no line of its own.
    ASSERT_EQ(written.size(), 52u);
    // Index 0 holds the record from the quiet spell, so the queued ones start at 1.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(written[size_t(i) + 1].text, fmt::format("queued {}\n", i));
    EXPECT_EQ(written[51].level, ControlShutdown);
}

TEST(LoggerThread, SinkAddedWhileRunningGetsLaterRecords) {
    platform::FakeWallClock clock(kStamp);
    auto first = std::make_shared<Recording>();
    auto second = std::make_shared<Recording>();
    Logger logger(clock);
    logger.addSink(std::make_unique<RecordingSink>(first));
    logger.setEnabled(true);
    logger.start();
    logger.log(LevelInfo, "one");
    // The first record must be written before the second sink is added; otherwise it might reach
    // that one as well.
    ASSERT_TRUE(first->waitForCount(1));
    logger.addSink(std::make_unique<RecordingSink>(second));
    // One second further, so the later line reads 07:08:10 and can't be mistaken for the earlier
    // one.
    clock.advance(platform::kTicksPerSecond);
    logger.log(LevelInfo, "two");
    logger.shutdown();

    const auto a = first->snapshot();
    const auto b = second->snapshot();
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].text, "two\n");
    EXPECT_EQ(b[0].line, "2024-03-05 07:08:10.012     info: two\n");
    // Both sinks get the same finished line for a record; at index 1 in the first and index 0 in
    // the second, which missed "one".
    EXPECT_EQ(a[1].line, b[0].line);
    EXPECT_EQ(b[1].level, ControlShutdown);
}

}  // namespace
}  // namespace TessarelLogger
