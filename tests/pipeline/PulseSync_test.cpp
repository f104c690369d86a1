// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/PulseSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/pipeline/FakeTimeReader.h"
#include "tests/support/LogCapture.h"

using namespace pipelinetest;
using testsupport::LogCapture;
using LogLine = testsupport::RecordedLine;

namespace {

// Runs PulseSync block by block on a fake clock, with a fake reader supplying the GPS seconds, so
// that minutes of operation pass without waiting. simulate() delivers the seconds that are due,
// runs a block, which moves the clock on by its length, and keeps the blocks that carry a stamp.
// The tests follow the life of a lock: placing the first pulse, settling over 32 offsets, small
// corrections once locked, and the reset after a jump or discontinuity. Others call the averaging
// steps directly. Status published through the configuration and captured log lines are checked as
// well.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBlockNs = 10'625'000;  // 2040 frames at 192 kHz
constexpr double kRate = 192000.0;

struct Block {
    bool present;
    float position;
    int32_t code;
    int32_t pulseCount = 0;  // after the block
};

// Member order matters: the log capture needs the configuration, and sync uses both the
// configuration and the clock, so it is declared after them and destroyed before them.
class PulseSyncTest : public ::testing::Test {
protected:
    PulseSyncTest() {
        auto fake = std::make_unique<FakeTimeReader>();
        // A borrowed pointer, taken before ownership moves into PulseSync; it is valid as long as
        // sync lives.
        reader = fake.get();
        sync = std::make_unique<PulseSync>(&config, std::move(fake), clock);
        config.streamSettings.gpsDelay = 0.05f;
    }

    Block run(double rate = kRate) {
        Block b{false, -1.0f, 0};
        b.present = sync->runPulseSync(2040, rate, b.position, b.code);
        b.pulseCount = sync->pulseCount();
        // The clock moves after the block has run, so between calls it stands at the start of the
        // next block.
        clock.advance(kBlockNs);
        return b;
    }

    // GPS seconds first, first + 1, ... start at gpsStart + k s and reach the
    // reader latency later; runs blocks for the given time and keeps the
    // blocks in which a second starts.
    std::vector<Block> simulate(double seconds, int64_t latency = 50 * kMs) {
        std::vector<Block> stamped;
        const int64_t end = clock.nowNs() + int64_t(seconds * 1e9);
        while (clock.nowNs() < end) {
            // Seconds due by now are delivered before the block runs. k belongs to the fixture, so
            // a later call carries on with the next second instead of repeating old ones.
            while (gpsStart + k * kSecond + latency <= clock.nowNs()) {
                reader->arrive((first + int32_t(k)) % 86400, gpsStart + k * kSecond + latency);
                ++k;
            }
            const Block b = run();
            // Code 0 is also the genuine code of midnight, so a block with code 0 still counts as
            // stamped when it has a position.
            if (b.code != 0 || b.position >= 0.0f) stamped.push_back(b);
        }
        return stamped;
    }

    // The error lines so far, after waiting briefly for the logger thread.
    std::vector<std::string> errorLines() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> out;
        for (const LogLine& line : log.lines())
            if (line.level == TessarelLogger::LevelError) out.push_back(line.text);
        return out;
    }

    TessarelInstanceConfig config;
    LogCapture log{config};
    platform::FakeMonotonicClock clock{100 * kSecond};
    FakeTimeReader* reader = nullptr;
    std::unique_ptr<PulseSync> sync;
    // Starts 3 ms after the clock does, so the first second falls inside a block and not on its
    // edge.
    int64_t gpsStart = 100 * kSecond + 3 * kMs;
    int32_t first = 43200;
    int64_t k = 0;
};

TEST_F(PulseSyncTest, WithoutRateOrReaderDataNothingIsStampedAndInactiveIsPublished) {
    struct Row {
        const char* name;
        double rate;
        bool readerData;
    };
    // The row without data has to come first, as the rows share one reader. NaN has its own row
    // because it compares false with everything and could slip past a test such as rate <= 0.
    for (const Row& row : {Row{"no reader data", kRate, false}, Row{"no rate", 0.0, true},
                           Row{"NaN rate", std::numeric_limits<double>::quiet_NaN(), true}}) {
        SCOPED_TRACE(row.name);
        if (row.readerData) {
            reader->arrive(100, clock.nowNs() - 300 * kMs);
        }
        PulseSyncStatus stale{};
        // An active status is planted first, so the inactive one read back must have been
        // published by this run.
        stale.active = true;
        stale.state = 1;
        config.storePulseStatus(stale, 1.0f);
        const Block b = run(row.rate);
        EXPECT_FALSE(b.present);
        EXPECT_EQ(b.position, -1.0f);
        EXPECT_EQ(b.code, 0);
        const PulseSyncStatus published = config.pulseStatus();
        EXPECT_FALSE(published.active);
        EXPECT_EQ(published.state, 0);
        EXPECT_EQ(published.reservedValue, 3600.0f);
    }
}

TEST_F(PulseSyncTest, FirstBlockPlacesTheNextSecondStartLessTheDelay) {
    reader->arrive(100, clock.nowNs() - 300 * kMs);
    EXPECT_FALSE(run().present);
    // 1 s after the start, less 0.3 s gone, less the 50 ms delay.
    EXPECT_NEAR(sync->nextPulsePosition(), 0.65 * kRate, 1e-6);
}

TEST_F(PulseSyncTest, NewLockTakesTheLatestSecondOrTheOneAfterIt) {
    // The latest second's start lies more than 0.5 s back: the next one is stamped.
    reader->arrive(100, clock.nowNs() - 300 * kMs);
    std::vector<Block> stamps;
    // 200 blocks last 2.125 s, long enough for a full second to start, and they bound the loop if
    // no stamp comes.
    for (int i = 0; i < 200 && stamps.empty(); ++i) {
        if (const Block b = run(); b.code != 0) stamps.push_back(b);
    }
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].code, 101);
    EXPECT_EQ(sync->status().state, 0);
    EXPECT_TRUE(sync->status().active);
    EXPECT_GE(stamps[0].position, 0.0f);
    EXPECT_LT(stamps[0].position, 2040.0f);

    // Its NMEA second has arrived just before: that second is stamped.
    sync->resetPulseSync();
    // The first run puts the pulse 1 - 0.9 - 0.05 = 0.05 s ahead, which is 9600 samples. That is
    // more than one block of 2040, so second 301 can still arrive before the pulse goes out.
    reader->arrive(300, clock.nowNs() - 900 * kMs);
    run();
    // Dated 40 ms ahead because the clock is then advanced by 50 ms; when the next block runs, the
    // sentence is 10 ms old.
    reader->arrive(301, clock.nowNs() + 40 * kMs);
    clock.advance(50 * kMs);
    Block b{};
    for (int i = 0; i < 200 && b.code == 0; ++i) b = run();
    EXPECT_EQ(b.code, 301);
}

TEST_F(PulseSyncTest, StampsArePresentFromThe33rdOffsetWithConsecutiveCodes) {
    const std::vector<Block> stamps = simulate(60.0);
    ASSERT_GE(stamps.size(), 55u);
    int firstPresent = -1;
    for (size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(i);
        // The start-up averaging may move a settling stamp's position out of
        // its block; a present stamp lies inside.
        if (stamps[i].present) {
            EXPECT_GE(stamps[i].position, 0.0f);
            EXPECT_LT(stamps[i].position, 2040.0f);
        }
        if (i > 0) {
            EXPECT_EQ(stamps[i].code, stamps[i - 1].code + 1);
        }
        // The stamp is present only once more than 32 offsets have been counted, yet its code is
        // already given while the lock settles.
        EXPECT_EQ(stamps[i].present, stamps[i].pulseCount > 32);
        if (stamps[i].present && firstPresent < 0) firstPresent = int(i);
    }
    ASSERT_GE(firstPresent, 0);
    EXPECT_EQ(stamps[size_t(firstPresent)].pulseCount, 33);
    EXPECT_EQ(sync->status().state, 1);
    const PulseSyncStatus published = config.pulseStatus();
    EXPECT_EQ(published.state, 1);
    EXPECT_EQ(published.latestSecond, reader->latestSecond());
    // The simulated latency of 50 ms equals the configured delay, so the two cancel and the
    // average offset settles near zero.
    EXPECT_NEAR(published.averageOffset, 0.0f, 2e-3f);
    log.flush();
    for (const LogLine& line : log.lines()) EXPECT_LT(line.level, TessarelLogger::LevelWarning) << line.text;
}

TEST_F(PulseSyncTest, StartUpAveragingFromPulse8To31ThenClampedCorrections) {
    const double before = sync->nextPulsePosition();
    double w = 1.0;
    double next = before;
    for (int n = 0; n < 40; ++n) {
        sync->updateOffsetAverage(kRate, 1.0, 0.01);
        // n counts from 0, so 7 to 30 are the 8th to the 31st pulse, 24 corrections in all.
        if (n >= 7 && n <= 30) {
            // A weighted mean of the measured position, 1.01 s or 193920 samples, with weight w
            // and the present one with weight 1. The first correction goes halfway; w then shrinks
            // by a tenth each time, to about 0.08 after the last.
            next = ((1.0 + 0.01) * kRate * w + next) / (1.0 + w);
            w *= 0.9;
        }
        EXPECT_DOUBLE_EQ(sync->nextPulsePosition(), next) << n;
        EXPECT_DOUBLE_EQ(sync->averagingWeight(), w) << n;
    }
    EXPECT_EQ(sync->pulseCount(), 40);
}

TEST_F(PulseSyncTest, LockedPulsesCorrectByAtMostRateOver19000) {
    simulate(40.0);
    ASSERT_GE(sync->pulseCount(), 32);
    // Once locked, the position is the distance from one pulse to the next: 192000 samples, give
    // or take 192000 / 19000 = 10.1.
    EXPECT_NEAR(sync->nextPulsePosition(), kRate, kRate / 19000.0);
    // Stamps going out half a second early: the correction is held at its limit.
    for (int i = 0; i < 50; ++i) sync->filterPulseOffset(0.5);
    // One second brings a single pulse, so exactly one correction is applied to the spacing, and
    // it must be the full 10.1 samples.
    const std::vector<Block> stamps = simulate(1.0);
    ASSERT_FALSE(stamps.empty());
    EXPECT_NEAR(sync->nextPulsePosition(), kRate + kRate / 19000.0, 1e-6);
}

TEST_F(PulseSyncTest, OffsetBeyondTenSecondsIsLoggedCountedAndNotSmoothed) {
    for (int i = 0; i < 7; ++i) sync->filterPulseOffset(0.001);
    const double before = sync->offsetSmoother(0).value();
    sync->filterPulseOffset(12.0);
    sync->updateOffsetAverage(kRate, 1.0, 12.0);
    EXPECT_EQ(sync->offsetSmoother(0).value(), before);
    // The seven earlier calls fed the smoother without counting. Only updateOffsetAverage() counts
    // a pulse, and it does so even for an offset that is ignored.
    EXPECT_EQ(sync->pulseCount(), 1);
    EXPECT_TRUE(log.waitFor("Large pulse offset: 12, ignoring pulse"));
    EXPECT_EQ(log.lines().back().level, TessarelLogger::LevelWarning);
}

TEST_F(PulseSyncTest, UnconfirmedStampsStayPendingAndTheFifthReusesTheOldest) {
    // Seconds whose sentences never reach the ring: every stamp stays pending.
    reader->setLatest(100, clock.nowNs() - 300 * kMs);
    std::vector<int32_t> codes;
    while (codes.size() < 5) {
        const Block b = run();
        if (b.code != 0) codes.push_back(b.code);
    }
    EXPECT_EQ(codes, (std::vector<int32_t>{101, 102, 103, 104, 105}));
    EXPECT_EQ(sync->pulseCount(), 0);
    std::vector<int32_t> pending;
    for (int slot = 0; slot < 4; ++slot)
        if (sync->sentPending(slot)) pending.push_back(sync->sentCode(slot));
    // Slots are reused in turn, so 105 sits where 101 was; sorting makes the comparison
    // independent of that order.
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<int32_t>{102, 103, 104, 105})) << "101 was lost";
    // Their seconds arrive: each is confirmed at the next pulse, the lost one never.
    const int64_t now = clock.nowNs();
    // Second 105 is dated 1 s back and 102 4 s back, one second apart as a receiver would have
    // sent them.
    for (int32_t c = 102; c <= 105; ++c) reader->arrive(c, now - (106 - c) * kSecond);
    Block b{};
    while (b.code == 0) b = run();
    EXPECT_EQ(b.code, 106);
    EXPECT_EQ(sync->pulseCount(), 4);
    for (int slot = 0; slot < 4; ++slot) {
        // This slot holds 106, which has just been stamped and has no sentence to confirm it yet.
        if (slot != sync->sentIndex()) {
            EXPECT_FALSE(sync->sentPending(slot));
        }
    }
}

TEST_F(PulseSyncTest, JumpsResetTheLockWithTheirErrors) {
    struct Row {
        const char* name;
        int32_t jump;  // seconds added to the GPS seconds once locked
        const char* message;
    };
    const Row rows[] = {
        {"2 to 60 s", 5, "GPS pulses out of sync, expected {}, received {}"},
        {"more than 60 s", 1000,
         "GPS pulse: expected {}, received {}, offset more than 60 seconds - switching off until good pulses arrive "
         "again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sync->resetPulseSync();
        const std::vector<Block> before = simulate(40.0);
        ASSERT_GT(before.size(), 35u);
        EXPECT_EQ(sync->status().state, 1);
        const int32_t expected = sync->expectedCode();
        // The log is shared by both rows, so each row counts only the errors added after this
        // point.
        const size_t earlier = errorLines().size();
        // The second that arrives next, jump included. With k = 40 and a jump of 5 it is 43245,
        // where 43240 would have followed.
        const int32_t jumpedTo = first + int32_t(k) + row.jump;
        first += row.jump;
        std::vector<Block> after = simulate(1.5);
        // The pulse of the expected second goes out before its sentence
        // arrives, so the error comes one pulse on, at the first jumped second.
        const auto errors = errorLines();
        ASSERT_EQ(errors.size(), earlier + 1) << "logged once";
        EXPECT_TRUE(errors.back() == fmt::format(fmt::runtime(row.message), expected + 1, jumpedTo) ||
                    errors.back() == fmt::format(fmt::runtime(row.message), expected + 1, jumpedTo - 1))
            << errors.back();
        // Locked again afresh on the new seconds.
        after = simulate(3.0);
        ASSERT_FALSE(after.empty());
        // The new lock has seen only a few pulses, far from the 33 a present stamp needs, so
        // presence must have been withdrawn.
        EXPECT_FALSE(after.back().present);
        EXPECT_LT(sync->pulseCount(), 5);
        EXPECT_GE(after.back().code, jumpedTo);
    }
}

TEST_F(PulseSyncTest, ReaderDiscontinuityResetsAndMarksInactive) {
    simulate(40.0);
    ASSERT_EQ(sync->status().state, 1);
    reader->raiseDiscontinuity();
    // Seen at the next block in which a second starts.
    std::vector<Block> stamps;
    while (stamps.empty() && sync->pulseCount() > 0) stamps = simulate(0.01);
    EXPECT_TRUE(stamps.empty()) << "no stamp in the block that resets";
    EXPECT_EQ(sync->pulseCount(), 0);
    EXPECT_EQ(sync->expectedCode(), 0);
    EXPECT_FALSE(sync->status().active);
    EXPECT_EQ(sync->status().state, 0);
}

TEST_F(PulseSyncTest, MidnightWrapsTheCodeAndLocksAgainWithoutErrors) {
    // Starts 45 s before midnight, so the lock has settled by the time the code passes from 86399
    // to 0.
    first = 86400 - 45;
    const std::vector<Block> stamps = simulate(60.0);
    bool wrapped = false;
    for (size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i].code, (stamps[i - 1].code + 1) % 86400);
        if (stamps[i].code == 0) wrapped = true;
    }
    EXPECT_TRUE(wrapped);
    log.flush();
    for (const LogLine& line : log.lines()) EXPECT_LT(line.level, TessarelLogger::LevelWarning) << line.text;
}

TEST_F(PulseSyncTest, EarlyInTheDayAgainstLateSecondsIsAFarJump) {
    // Locked on seconds 10.., then the receiver says 23:59:50.
    first = 10;
    simulate(38.0);
    const int32_t expected = sync->expectedCode();
    ASSERT_GT(expected, 0);
    ASSERT_LE(expected, 60);
    // Subtracting k makes the next second to arrive 86390, which is 23:59:50. Going round midnight
    // it lies about a minute from the expected second, but by plain subtraction more than 86000 s
    // away, and the message wanted is the one for jumps beyond 60 s.
    first = 86390 - int32_t(k);
    simulate(1.5);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 tests for a prefix, and the cut-off number accepts any
    // second from 86390 to 86399.
    EXPECT_EQ(errors[0].rfind(fmt::format("GPS pulse: expected {}, received 8639", expected + 1), 0), 0u)
        << errors[0];
}

TEST(PulseSyncDelay, ConfiguredDelayIsHeldToAFiniteRange) {
    struct Row {
        float seconds;
        int64_t ms;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Infinite and huge values end at 1000000 ms either way, NaN becomes 0, and -30.5 ms comes out
    // as -30.
    for (const Row& row : {Row{0.05f, 50}, Row{-0.0305f, -30}, Row{0.0f, 0}, Row{999.0f, 999000},
                           Row{std::nanf(""), 0}, Row{inf, 1000000}, Row{-inf, -1000000}, Row{1e30f, 1000000},
                           Row{-1e30f, -1000000}})
        EXPECT_EQ(PulseSync::delayMilliseconds(row.seconds), row.ms) << row.seconds;
}

TEST_F(PulseSyncTest, ReaderThatCannotStartIsLoggedOnceAMinuteAndRetried) {
    reader->failStart = true;
    sync->startPulseSync();
    sync->startPulseSync();
    EXPECT_FALSE(sync->isStarted());
    // Goes past the minute in which repeated failures stay silent, so the third attempt logs the
    // second error.
    clock.advance(61 * kSecond);
    sync->startPulseSync();
    reader->failStart = false;
    // Succeeds at once, although the last failure was logged at this same clock time: the limit
    // holds back the message, not the attempt.
    sync->startPulseSync();
    EXPECT_TRUE(sync->isStarted());
    EXPECT_EQ(reader->starts.load(), 1);
    sync->startPulseSync();
    EXPECT_EQ(reader->starts.load(), 1) << "started once";
    log.flush();
    size_t errors = 0;
    for (const LogLine& line : log.lines())
        if (line.text.rfind("Cannot start the GPS NMEA reader thread: ", 0) == 0) ++errors;
    EXPECT_EQ(errors, 2u);
    sync->stopPulseSync();
    EXPECT_FALSE(sync->isStarted());
    EXPECT_EQ(reader->stops.load(), 1);
}

}  // namespace
