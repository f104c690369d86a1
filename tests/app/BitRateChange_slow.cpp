// SPDX-License-Identifier: GPL-3.0-or-later
// A change of bit rate reaches the encoder only at its next reset; the rate
// limiter must follow the rate the blocks are coded at, so that neither a
// decrease nor an increase drops a datagram. The real encoder, packet builder
// and sender, fed a full-rate signal in real time, send to a receiver on a
// port of the kernel's choosing, which counts data and redundancy datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/EncoderHost.h"
#include "tests/app/ModelTestSupport.h"
#include "tests/support/Sanitized.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/transport/support/TestReceiver.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

// A source whose frames come from the test's feeder thread.
class FedSource final : public AudioSource {
public:
    FedSource(TessarelInstanceConfig* config, BlockSink* sink) : AudioSource(config, sink, nullptr) {}
    void start() override {}
    void stop() override {}
};

// Noise on both channels, so that the coder fills every bit rate, at the
// input's real pace (2040 frames every 10.625 ms).
class Feeder {
public:
    explicit Feeder(AudioSource& source) : thread_([this, &source] { run(source); }) {}
    ~Feeder() {
        stop_.store(true);
        thread_.join();
    }

private:
    void run(AudioSource& source) {
        std::vector<MpxFrame> block(2040);
        uint32_t state = 12345;
        auto next = std::chrono::steady_clock::now();
        float phase = 0.0f;
        while (!stop_.load()) {
            for (MpxFrame& f : block) {
                state = state * 1664525u + 1013904223u;
                const float l = float(int32_t(state >> 8) - (1 << 23)) / float(1 << 24);
                state = state * 1664525u + 1013904223u;
                const float r = float(int32_t(state >> 8) - (1 << 23)) / float(1 << 24);
                phase += 19000.0f / 192000.0f;
                if (phase >= 1.0f) phase -= 1.0f;
                f = {l, r, 0.0f, phase, 0.0f, 0.5f * (l + r)};
            }
            source.writeFrames(block.data(), uint32_t(block.size()));
            // A feeder held up goes on from now rather than catching up in a
            // burst, which the limiter would rightly thin out.
            next = std::max(next + std::chrono::microseconds(10625), std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using ArrivalTime = std::chrono::steady_clock::time_point;

struct Counts {
    size_t positionGaps = 0;
    size_t shortData = 0;     // at most 600 bytes: coded at 320 kbit/s (about 425), not at 800 (about 1060)
    size_t lastDataSize = 0;
    std::map<uint32_t, int> redundancyPerGroup;  // by the group's first position
    std::vector<std::pair<uint32_t, ArrivalTime>> dataArrivals;  // position, arrival
    std::vector<ArrivalTime> arrivals;                           // every datagram's
};

Counts countStream(const std::vector<testsupport::ReceivedDatagram>& datagrams) {
    Counts c;
    std::optional<uint32_t> expected;
    for (const auto& d : datagrams) {
        if (testreceiver::isRedundancy(d.bytes.data(), d.bytes.size())) {
            const auto h = testreceiver::parseRedundancyHeader(d.bytes.data(), d.bytes.size());
            if (!h) continue;
            ++c.redundancyPerGroup[h->firstPosition];
            c.arrivals.push_back(d.at);
            continue;
        }
        const auto h = testreceiver::parseDataHeader(d.bytes.data(), d.bytes.size());
        if (!h) continue;
        c.shortData += d.bytes.size() <= 600;
        c.lastDataSize = d.bytes.size();
        if (expected && *expected != h->samplePosition) ++c.positionGaps;
        expected = h->samplePosition + h->sampleCount;
        c.dataArrivals.emplace_back(h->samplePosition, d.at);
        c.arrivals.push_back(d.at);
    }
    return c;
}

// Whether nothing arrived for 40 ms or more (four blocks' time; the stream
// leaves at least every 11 ms) from a second before `at` to half a second
// after: the machine held the sender up, and a limiter rightly thins a queue
// that stood that long. A limit below the coded rate drops with no such pause,
// as the queue then drains steadily at the limit.
bool stalledAround(const std::vector<ArrivalTime>& arrivals, ArrivalTime at) {
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i] < at - 1s || arrivals[i - 1] > at + 500ms) continue;
        if (arrivals[i] - arrivals[i - 1] >= 40ms) return true;
    }
    return false;
}

}  // namespace

TEST(BitRateChange, ADecreaseAndAnIncreaseDropNoDatagram) {
    constexpr int kK = 8;
    constexpr int kM = 4;
    TestModel t(1ms, [](ModelOptions& options) {
        options.controller.makeSource = [](TessarelStandaloneEncoderController& controller, int) {
            return std::make_unique<FedSource>(controller.config, &controller.blockSink());
        };
    });
    LogRecorder log;
    log.attach(*t.model->config);
    testsupport::LoopbackReceiver receiver(AF_INET, 1);
    EngineSettings& s = t.settings();
    s.streamFormat = 3;
    s.bitrate = 800;
    s.redundancyK = kK;
    s.redundancyM = kM;
    // Resets 0, 2, 4 and 6 s into the feed; each change comes half way between.
    s.resetInterval = 2.0f;
    s.destinationEnabled[0] = 1;
    std::strcpy(s.destinationHost[0], "127.0.0.1");
    s.destinationPort[0] = receiver.port(0);
    t.apply();
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 1; }));
    AudioSource* source = t.controller().currentSource();
    ASSERT_NE(source, nullptr);

    {
        Feeder feeder(*source);
        std::this_thread::sleep_for(3s);
        s.bitrate = 320;
        t.apply();
        const auto decreased = std::chrono::steady_clock::now();
        // Until the reset at 4 s of samples the blocks are still coded at 800:
        // the limit and the rate the sender's late check pairs it with stay there.
        EXPECT_EQ(t.stream().bitRate.load(), 320);
        EXPECT_EQ(t.stream().limitBitRate.load(), 800);
        EXPECT_TRUE(eventually([&] { return t.stream().limitBitRate.load() == 320; }));
        std::this_thread::sleep_until(decreased + 2s);
        // A machine that holds the coder up reaches the reset later in time.
        EXPECT_TRUE(eventually([&] { return countStream(receiver.datagrams(0)).shortData > 100; }));
        s.bitrate = 800;
        t.apply();
        EXPECT_TRUE(eventually([&] { return countStream(receiver.datagrams(0)).lastDataSize > 900; }));
        // The feed runs a second more at 800 on purpose: the blocks after the increase are counted too.
        std::this_thread::sleep_for(1s);
    }
    // Everything queued has left once the queue is empty.
    ASSERT_TRUE(eventually([&] { return t.sender().queuedCount() == 0; }));
    // The send thread takes a datagram off the queue before it sends it, and
    // nothing marks that send's end: this is the margin for the last send and
    // the receiver's read of it.
    std::this_thread::sleep_for(200ms);

    const Counts c = countStream(receiver.datagrams(0));
    // About 94 blocks a second for 7 s.
    EXPECT_GT(c.dataArrivals.size(), 500u);
    EXPECT_EQ(c.positionGaps, 0u);
    // Both changes reached the coder.
    EXPECT_GT(c.shortData, 100u);
    EXPECT_GT(c.lastDataSize, 900u);
    EXPECT_EQ(log.countStartingWith("Could not put packet"), 0u);
    // A sanitizer slows the encode and send threads past the real-time pace
    // the limiter is held to; the drops it causes show in the plain build.
    if (testsupport::kSanitized) return;
    // Each group of kK data datagrams from the first has its kM redundancy
    // datagrams, unless the machine stalled the sender around it.
    size_t stalledGroups = 0;
    size_t complete = 0;
    for (size_t g = 0; (g + 1) * kK <= c.dataArrivals.size(); ++g) {
        const uint32_t first = c.dataArrivals[g * kK].first;
        const auto found = c.redundancyPerGroup.find(first);
        const int got = found == c.redundancyPerGroup.end() ? 0 : found->second;
        if (got == kM) {
            ++complete;
            continue;
        }
        if (stalledAround(c.arrivals, c.dataArrivals[(g + 1) * kK - 1].second)) {
            ++stalledGroups;
            continue;
        }
        ADD_FAILURE() << "the group at " << first << " got " << got << " of " << kM
                      << " redundancy datagrams, with no stall of the sender around it";
    }
    // Bindings go into lambdas by init-capture: clang before 16 captures no structured binding.
    for (const auto& [position, count] : c.redundancyPerGroup) {
        EXPECT_LE(count, kM) << "group at " << position;
        EXPECT_TRUE(std::any_of(c.dataArrivals.begin(), c.dataArrivals.end(),
                                [&, position = position](const auto& a) { return a.first == position; }))
            << "redundancy for a group at " << position << " that no data datagram starts";
    }
    EXPECT_GT(complete, 50u);
    if (stalledGroups == 0) {
        EXPECT_EQ(log.countStartingWith("Bit rate exceeded"), 0u);
    } else {
        std::printf("%zu groups lost redundancy where the machine stalled the sender for 40 ms or more\n",
                    stalledGroups);
    }
}
