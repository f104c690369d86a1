// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/GpsNmeaTimeReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "core/InstanceConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/pipeline/NmeaBurstWriter.h"

using namespace pipelinetest;
using testsupport::LogCapture;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1000 * kSecond;

class ReaderLogic : public ::testing::Test {
protected:
    // Feeds text as one read whose first '$' arrived at dollarNs.
    void feedAt(const std::string& text, int64_t dollarNs) {
        const size_t first = text.find('$');
        const int64_t behind = int64_t(text.size() - 1 - (first == std::string::npos ? 0 : first));
        reader.feed(text.data(), text.size(), dollarNs + behind * GpsNmeaTimeReader::kByteTimeNs);
    }
    SecondStamp take(int32_t second) {
        SecondStamp s;
        EXPECT_TRUE(reader.takeStamp(s, second)) << second;
        return s;
    }

    TessarelInstanceConfig config;
    LogCapture log{config};
    platform::FakeMonotonicClock clock{kStart};
    GpsNmeaTimeReader reader{&config, clock};
};

TEST_F(ReaderLogic, ABurstStartsOnlyAfterMoreThanAPauseOf150ms) {
    feedAt(zda("GP", hhmmss(100)), kStart);
    feedAt(zda("GP", hhmmss(101)), kStart + 150 * kMs);  // same burst: taken as a repeat
    EXPECT_EQ(reader.acceptedSeconds(), 1u);
    EXPECT_EQ(reader.latestSecond(), 100);
    feedAt(zda("GP", hhmmss(101)), kStart + 300 * kMs + 1000);
    EXPECT_EQ(reader.acceptedSeconds(), 2u);
    EXPECT_EQ(reader.latestSecond(), 101);
    EXPECT_EQ(reader.latestStartTime(), kStart + 300 * kMs + 1000);
    EXPECT_FALSE(reader.takeDiscontinuity());
}

TEST_F(ReaderLogic, OneSecondPerBurstFromItsFirstGoodTime) {
    // A whole burst with filler, each sentence read on its own at 9600 baud.
    int64_t t = kStart;
    for (int32_t second = 200; second < 205; ++second) {
        const std::string text = burst(second, "GN", true);
        reader.feed(text.data(), 1, t);
        for (size_t i = 1; i < text.size(); ++i) reader.feed(text.data() + i, 1, t + int64_t(i) * 1'041'667);
        t += kSecond;
    }
    EXPECT_EQ(reader.acceptedSeconds(), 5u);
    EXPECT_EQ(reader.latestStartTime(), t - kSecond) << "the burst's first '$'";
    // A burst whose GGA has no fix takes its second from the RMC.
    feedAt(gga("GN", hhmmss(205), 0) + rmc("GN", hhmmss(205)) + zda("GN", hhmmss(205)), t);
    EXPECT_EQ(reader.latestSecond(), 205);
    // A burst without any good time gives nothing.
    feedAt(gga("GN", hhmmss(206), 0) + rmc("GN", hhmmss(206), 'V') + gsv(), t + kSecond);
    EXPECT_EQ(reader.acceptedSeconds(), 6u);
    log.flush();
    EXPECT_EQ(log.lines().size(), 0u) << "no repeated-second warnings";
    EXPECT_EQ(reader.droppedCount(), 0u);
}

TEST_F(ReaderLogic, JumpRaisesDiscontinuityAndReanchorsButMidnightDoesNot) {
    feedAt(zda("GP", hhmmss(86398)), kStart);
    feedAt(zda("GP", hhmmss(86399)), kStart + kSecond);
    feedAt(zda("GP", hhmmss(0)), kStart + 2 * kSecond);
    feedAt(zda("GP", hhmmss(1)), kStart + 3 * kSecond);
    EXPECT_FALSE(reader.takeDiscontinuity());
    // Eleven steady seconds so that the line has taken over, then a jump.
    for (int32_t s = 2; s < 14; ++s) feedAt(zda("GP", hhmmss(s)), kStart + (s + 2) * kSecond + (s % 2) * kMs);
    const int64_t jumpAt = kStart + 16 * kSecond + 777 * 1000;
    feedAt(zda("GP", hhmmss(20)), jumpAt);
    EXPECT_TRUE(reader.takeDiscontinuity());
    EXPECT_FALSE(reader.takeDiscontinuity()) << "cleared when taken";
    EXPECT_DOUBLE_EQ(take(20).startTime, double(jumpAt) / 1e9) << "afresh from the raw burst time";
    EXPECT_TRUE(log.waitFor("Unexpected GPS timestamp received, previous 13, new 20"));
    log.flush();
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, TessarelLogger::LevelWarning);
}

TEST_F(ReaderLogic, OnlyIntervalsBetweenHalfAndOneAndAHalfSecondsFeedTheLength) {
    const auto skip = [&] { return reader.estimatorState().rawLength.skipCount; };
    feedAt(zda("GP", hhmmss(1)), kStart);
    ASSERT_EQ(skip(), 5);
    feedAt(zda("GP", hhmmss(2)), kStart + 400 * kMs);
    EXPECT_EQ(skip(), 5);
    feedAt(zda("GP", hhmmss(3)), kStart + 2000 * kMs);
    EXPECT_EQ(skip(), 5);
    feedAt(zda("GP", hhmmss(4)), kStart + 3000 * kMs);
    EXPECT_EQ(skip(), 4);
    // After the skipped ones, steady 1.2 s intervals lead the length there.
    int64_t t = kStart + 3000 * kMs;
    for (int32_t s = 5; s < 3000; ++s) feedAt(zda("GP", hhmmss(s)), t += 1200 * kMs);
    EXPECT_GT(reader.secondLength(), 1.01);
    EXPECT_LT(reader.secondLength(), 1.2);
}

TEST_F(ReaderLogic, ResetPutsTheEstimatorBackToItsStartValues) {
    const auto expectStart = [&] {
        const auto e = reader.estimatorState();
        EXPECT_EQ(e.rawLength.weightSum, 1.0);
        EXPECT_EQ(e.rawLength.valueSum, 1.0);
        EXPECT_EQ(e.rawLength.skipCount, 5);
        EXPECT_EQ(e.smoothLength.weightSum, 0.0);
        EXPECT_EQ(e.smoothLength.valueSum, 0.0);
        EXPECT_EQ(e.smoothLength.skipCount, 5);
        EXPECT_EQ(e.startTime.weightSum, 1.0);
        EXPECT_EQ(e.startTime.valueSum, 0.0);
        EXPECT_EQ(e.startTime.skipCount, 10);
        EXPECT_TRUE(e.reanchor);
        EXPECT_EQ(e.previousSecond, 0);
        EXPECT_FALSE(e.discontinuity);
        EXPECT_EQ(reader.secondLength(), 0.0);
    };
    expectStart();
    EXPECT_EQ(reader.latestSecond(), 0);
    EXPECT_EQ(reader.latestStartTime(), 0);
    for (int32_t s = 1; s < 20; ++s) feedAt(zda("GP", hhmmss(s)), kStart + s * kSecond);
    feedAt(zda("GP", hhmmss(50)), kStart + 20 * kSecond);
    EXPECT_GT(reader.secondLength(), 0.0);
    reader.resetTimeReaderState();
    expectStart();
    // A second that does not follow the one before the reset is no jump.
    feedAt(zda("GP", hhmmss(500)), kStart + 21 * kSecond);
    EXPECT_FALSE(reader.takeDiscontinuity());
}

TEST_F(ReaderLogic, RingOverwritesInTurnAndTakeSearchesFromTheLastTaken) {
    for (int32_t s = 1; s <= 6; ++s) feedAt(zda("GP", hhmmss(s)), kStart + s * kSecond);
    SecondStamp stamp;
    EXPECT_FALSE(reader.takeStamp(stamp, 1)) << "overwritten by 5";
    EXPECT_FALSE(reader.takeStamp(stamp, 2)) << "overwritten by 6";
    EXPECT_EQ(take(3).second, 3);
    EXPECT_FALSE(reader.takeStamp(stamp, 3)) << "taken entries are invalid";
    EXPECT_TRUE(reader.takeStamp(stamp, 6));

    // Seconds that repeat (after jumps): each take starts at the last taken entry.
    reader.resetTimeReaderState();
    const int64_t t = kStart + 10 * kSecond;
    const int32_t codes[] = {10, 11, 10, 11, 10};  // the fifth lands in the first slot again
    for (int i = 0; i < 5; ++i) feedAt(zda("GP", hhmmss(codes[i])), t + i * kSecond);
    // Slots now: [10 @2, 11 @3, 10 @4, 11 @1]; the last taken is slot 1 (second 6).
    EXPECT_DOUBLE_EQ(take(10).startTime, double(t + 4 * kSecond) / 1e9);
    EXPECT_DOUBLE_EQ(take(10).startTime, double(t + 2 * kSecond) / 1e9);
    EXPECT_DOUBLE_EQ(take(11).startTime, double(t + 3 * kSecond) / 1e9);
    EXPECT_DOUBLE_EQ(take(11).startTime, double(t + 1 * kSecond) / 1e9);
}

TEST_F(ReaderLogic, BadInputIsCountedAndWarnedOncePerMinuteWithoutHarm) {
    int64_t t = kStart;
    uint64_t injected = 0;
    for (int32_t s = 100; s < 250; ++s, t += kSecond) {
        // Between the bursts: a bad checksum and a garbage line, every other second.
        std::string text = burst(s);
        if (s % 2 == 0) {
            text += badChecksum(s) + garbage();
            injected += 2;
        }
        feedAt(text, t);
        EXPECT_EQ(reader.latestSecond(), s);
    }
    EXPECT_EQ(reader.acceptedSeconds(), 150u);
    EXPECT_EQ(reader.droppedCount(), injected);
    EXPECT_FALSE(reader.takeDiscontinuity());
    log.flush();
    // 150 s of bad input: at once, then after 60 s and 120 s.
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) warnings.push_back(line.text);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Dropped 2 malformed NMEA sentences or garbage lines");
    EXPECT_EQ(warnings[1], "Dropped 60 malformed NMEA sentences or garbage lines");
    EXPECT_EQ(warnings[2], "Dropped 60 malformed NMEA sentences or garbage lines");
}

// A GPS second train through a clock 20 ppm fast, with a fixed latency of
// 3 ms and 0..2 ms of jitter: the estimated starts sit on the true starts
// plus the mean latency. Twenty minutes, measured after the first 100 s.
TEST_F(ReaderLogic, EstimatedStartsAreUnbiasedForASteadyTrain) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> jitter(0.0, 2e-3);
    const double rate = 1.0 + 20e-6;
    double sum = 0.0, sumSquares = 0.0;
    int n = 0;
    for (int k = 0; k < 1200; ++k) {
        const double trueStart = 1000.0 + k * rate;
        const int64_t burstNs = int64_t(std::llround((trueStart + 3e-3 + jitter(rng)) * 1e9));
        feedAt(burst(40000 + k), burstNs);
        const SecondStamp s = take(40000 + k);
        if (k >= 100) {
            const double error = s.startTime - (trueStart + 4e-3);
            sum += error;
            sumSquares += error * error;
            ++n;
        }
    }
    EXPECT_LT(std::fabs(sum / n), 50e-6);
    EXPECT_LT(std::sqrt(sumSquares / n), 0.2e-3);
}

}  // namespace
