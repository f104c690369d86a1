// SPDX-License-Identifier: GPL-3.0-or-later
// The per-block step with the real pulse synchronisation over a fake reader.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/InstanceConfig.h"
#include "pipeline/PulseSync.h"
#include "tests/pipeline/AudioSourceTestSupport.h"
#include "tests/pipeline/FakeTimeReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MpxGenerator.h"
#include "tests/support/PipelineFakes.h"

using namespace pipelinetest;
using testsupport::LogCapture;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
// One block of 2040 frames at 192000 frames a second: 2040 / 192000 s = 10.625 ms.
constexpr int64_t kBlockNs = 10'625'000;

class GpsBlockStep : public ::testing::Test {
protected:
    GpsBlockStep() {
        auto fake = std::make_unique<FakeTimeReader>();
        // The raw pointers are taken before each move, because ownership passes from the reader to
        // the sync and on to the source. Both stay usable only while source lives.
        reader = fake.get();
        auto owned = std::make_unique<PulseSync>(&config, std::move(fake), clock);
        sync = owned.get();
        testsupport::MpxGeneratorSettings s;
        s.sampleRate = 192000;
        generator = std::make_unique<testsupport::MpxGenerator>(s);
        source = std::make_unique<TestAudioSource>(config, sender, std::move(owned));
        // Matches the 50 ms by which runFor delivers each second after its start.
        config.streamSettings.gpsDelay = 0.05f;
    }

    // Runs blocks for the given time while GPS seconds arrive 50 ms after their start.
    void runFor(double seconds) {
        const int64_t end = clock.nowNs() + int64_t(seconds * 1e9);
        while (clock.nowNs() < end) {
            // Delivers every second that has fallen due by this block. The first is due at 100.057
            // s, so it is handed over at the sixth block, at 100.06375 s, but still carries
            // 100.057 s as its time. Since k outlives the call, the next runFor continues the
            // train without a gap or a repeat.
            while (gpsStart + k * kSecond + 50 * kMs <= clock.nowNs()) {
                reader->arrive(first + int32_t(k), gpsStart + k * kSecond + 50 * kMs);
                ++k;
            }
            const std::vector<MpxFrame> frames = generator->frames(source->blockFrameCount());
            source->putFrames(frames.data(), uint32_t(frames.size()));
            source->runBlock();
            clock.advance(kBlockNs);
        }
    }

    // Members are destroyed in reverse order, so source goes before the sender, clock and config
    // that it or its sync was given by reference or pointer.
    TessarelInstanceConfig config;
    LogCapture log{config};
    platform::FakeMonotonicClock clock{100 * kSecond};
    testsupport::CapturingSender sender;
    FakeTimeReader* reader = nullptr;
    PulseSync* sync = nullptr;
    std::unique_ptr<testsupport::MpxGenerator> generator;
    std::unique_ptr<TestAudioSource> source;
    int64_t gpsStart = 100 * kSecond + 7 * kMs;
    int32_t first = 30000;
    int64_t k = 0;
};

// One run through the life of the synchronisation: off with a restart
// waiting, on and locking, stamps in the headers, restart, off again.
TEST_F(GpsBlockStep, StampsFollowTheSwitchTheRestartAndTheFormat) {
    config.streamSettings.streamFormat = 3;
    config.streamSettings.gpsEnabled = false;
    config.streamSettings.gpsRestart = true;
    runFor(0.1);
    EXPECT_EQ(reader->starts.load(), 0);
    EXPECT_TRUE(config.streamSettings.gpsRestart.load()) << "waits for GPS to come on";

    config.streamSettings.gpsEnabled = true;
    runFor(0.02);
    EXPECT_TRUE(source->pulseSync->isStarted());
    EXPECT_EQ(reader->starts.load(), 1);
    EXPECT_FALSE(config.streamSettings.gpsRestart.load());
    EXPECT_FALSE(sync->status().active) << "the restarted rate average is 0 at first";
    feedMeasuredRate(source->inputRateSmoother, 192000.0, 40);
    // Seconds 1 to 36 of the train arrive in this run, three more than the count asked for below.
    runFor(36.0);
    EXPECT_GE(sync->pulseCount(), 33);

    for (int32_t format : {3, 1}) {
        SCOPED_TRACE(format);
        config.streamSettings.streamFormat = format;
        // Drops the blocks sent so far, so that only those of this format are checked.
        sender.clear();
        runFor(3.0);
        std::vector<testsupport::CapturingSender::Block> stamped;
        for (const auto& b : sender.blocks())
            if (b.header.stampPresent) stamped.push_back(b);
        // Stops here on too few stamps, since the loop below would pass on an empty list and needs
        // two for its step check.
        ASSERT_GE(stamped.size(), 2u);
        for (size_t i = 0; i < stamped.size(); ++i) {
            EXPECT_EQ(stamped[i].header.streamFormat, format);
            EXPECT_GE(stamped[i].header.stampPosition, 0.0f);
            EXPECT_LT(stamped[i].header.stampPosition, 2040.0f);
            EXPECT_GE(stamped[i].header.stampCode, first);
            if (i > 0) {
                EXPECT_EQ(stamped[i].header.stampCode, stamped[i - 1].header.stampCode + 1);
            }
        }
    }

    config.streamSettings.gpsRestart = true;
    runFor(0.02);
    // Two blocks span about 21 ms, so at most one second can arrive after the restart; a larger
    // count would be left from before.
    EXPECT_LT(sync->pulseCount(), 2) << "restarted";
    EXPECT_EQ(reader->starts.load(), 1) << "the reader keeps running";

    sender.clear();
    config.streamSettings.gpsEnabled = false;
    runFor(1.0);
    EXPECT_FALSE(source->pulseSync->isStarted());
    // The fake counts a stop only while it is running, so repeated stops over these 95 blocks
    // would still give 1.
    EXPECT_EQ(reader->stops.load(), 1);
    EXPECT_FALSE(reader->running.load());
    for (const auto& b : sender.blocks()) EXPECT_FALSE(b.header.stampPresent);
}

}  // namespace
