// SPDX-License-Identifier: GPL-3.0-or-later
// The sender's queue, rate limiter, send thread and shutdown, observed on
// real UDP sockets on 127.0.0.1. The limiter runs on a fake clock whose
// sleeps advance it, so pacing is tested without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorList.h"
#include "core/InstanceConfig.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/transport/support/SenderTestSupport.h"
#include "tests/transport/support/TransportTestSupport.h"
#include "transport/Sender.h"
#include "transport/TRPSender.h"

namespace {

using namespace std::chrono_literals;
using Networking::Sender;
using transporttest::addCommand;
using transporttest::countText;
using transporttest::FakePacer;
using testsupport::LogCapture;
using testsupport::LoopbackReceiver;
using transporttest::tagOf;
using transporttest::taggedDatagram;
using transporttest::eventually;

void offer(Sender& sender, uint32_t tag, size_t size, TRP::Priority priority = TRP::PriorityData) {
    const auto d = taggedDatagram(tag, size);
    sender.enqueuePacket(d.data(), uint32_t(d.size()), priority);
}

std::vector<uint32_t> tagsAt(const LoopbackReceiver& receiver, int socket = 0) {
    std::vector<uint32_t> tags;
    for (const auto& d : receiver.datagrams(socket)) tags.push_back(tagOf(d.bytes));
    return tags;
}

// One destination on a loopback receiver, inserted before the test goes on.
void addReceiver(Sender& sender, const LoopbackReceiver& receiver, int socket = 0) {
    const size_t before = sender.destinationIds().size();
    sender.queueDestinationCommand(addCommand(receiver.host(), receiver.portText(socket)));
    ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == before + 1; }));
}

// ------------------------------------------------------------------ queue

TEST(SenderQueue, Holds256AndRefusesMoreOrOversizeOffersWithTheCallersSize) {
    TessarelInstanceConfig config;
    config.streamSettings.rateLimit = 1'000'000;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        addReceiver(sender, receiver);

        offer(sender, 4096, 4096);
        offer(sender, 4095, 4095);  // the largest datagram the builder makes
        ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));

        // The next datagram waits on the schedule; while its sleep is held,
        // nothing leaves the queue.
        pacer.hold();
        offer(sender, 1, 1000);
        ASSERT_TRUE(pacer.waitUntilHeld());
        for (uint32_t tag = 2; tag <= 256; ++tag) offer(sender, tag, 1000);
        EXPECT_EQ(sender.queuedCount(), 256u);
        EXPECT_FALSE(sender.queueRefusalAgeNs()) << "refused before the queue was full";
        offer(sender, 257, 1234);
        EXPECT_EQ(sender.queuedCount(), 256u);
        ASSERT_TRUE(sender.queueRefusalAgeNs());
        pacer.release();

        ASSERT_TRUE(receiver.waitForCount(0, 257, 10s));
        std::vector<uint32_t> expected{4095};
        for (uint32_t tag = 1; tag <= 256; ++tag) expected.push_back(tag);
        EXPECT_EQ(tagsAt(receiver), expected);
        EXPECT_EQ(receiver.datagrams(0)[0].bytes, taggedDatagram(4095, 4095)) << "nothing is cut";

        // The refusal line repeats at most once a second and then carries the
        // count of those held back. The clock moves only now: a jump while
        // the queue test runs would put the limiter's schedule behind.
        offer(sender, 5000, 5000);
        pacer.clock.advance(1'000'000'000);
        offer(sender, 6000, 6000);
        // Oversize offers are no refusal for want of room: the age runs on from the one refusal.
        EXPECT_GE(sender.queueRefusalAgeNs().value_or(0), 1'000'000'000);
    }
    // The refusal is an alarm in the message list too; an oversize offer is not.
    ErrorListTable table;
    config.statusRing().routeTo(&table);
    ASSERT_EQ(table.listedCount(), 1);
    const ErrorListTable::Slot entry = table.slot(0);
    EXPECT_NE(std::string(entry.text).find("Could not put packet of 1234 bytes in buffer - rate limiter buffer full!"),
              std::string::npos) << entry.text;
    EXPECT_EQ(entry.severity, StatusCritical);
    EXPECT_EQ(entry.count, 1);
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Packet of 4096 bytes is too large for the send queue"), 1u);
    EXPECT_EQ(countText(lines, "Packet of 5000 bytes is too large for the send queue"), 0u);
    EXPECT_EQ(countText(lines, "Packet of 6000 bytes is too large for the send queue (1 more suppressed)"), 1u);
    EXPECT_EQ(countText(lines, "Could not put packet of 1234 bytes in buffer - rate limiter buffer full!"), 1u);
}

TEST(SenderQueue, WithTheLimiterOffDatagramsLeaveInQueueOrderWhateverTheirPriority) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        addReceiver(sender, receiver);
        std::vector<uint32_t> expected;
        for (uint32_t tag = 1; tag <= 40; ++tag) {
            offer(sender, tag, 200 + tag, tag % 3 == 0 ? TRP::PriorityRedundancy : TRP::PriorityData);
            expected.push_back(tag);
        }
        ASSERT_TRUE(receiver.waitForCount(0, 40, 5s));
        EXPECT_EQ(tagsAt(receiver), expected);
        EXPECT_TRUE(pacer.sleeps().empty());
    }
    for (const auto& line : capture.flush()) EXPECT_EQ(line.text.find("rate limit"), std::string::npos) << line.text;
}

TEST(SenderQueue, OfferingAllocatesNothing) {
    TessarelInstanceConfig config;
    FakePacer pacer;
    Sender sender(&config, pacer.options());
    const auto d = taggedDatagram(1, 1200);
    testsupport::AllocationScope scope;
    for (int i = 0; i < 200; ++i) {
        sender.enqueuePacket(d.data(), uint32_t(d.size()), TRP::PriorityData);
        while (sender.queuedCount() >= Sender::kQueueSlots) std::this_thread::yield();
    }
    EXPECT_EQ(scope.count(), 0u);
}

// ------------------------------------------------------------------ rate limiter, fake clock

TEST(RateLimiter, SwitchingOnAndOffIsLoggedOnceEach) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        addReceiver(sender, receiver);
        const uint32_t limits[] = {0, 100000, 100000, 200000, 0, 0, 50000};
        for (uint32_t i = 0; i < std::size(limits); ++i) {
            config.streamSettings.rateLimit = limits[i];
            offer(sender, i, 1000);
            ASSERT_TRUE(receiver.waitForCount(0, i + 1, 5s)) << i;
        }
        // At 100000 B/s a datagram takes 10 ms, at 200000 B/s 5 ms; each waits
        // out the schedule the one before it left, also across the off period.
        EXPECT_EQ(pacer.sleeps(), (std::vector<int64_t>{10, 10, 5}));
    }
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Enabling rate limiter: max 100000 bytes per second"), 1u);
    EXPECT_EQ(countText(lines, "Enabling rate limiter: max 200000 bytes per second"), 0u);
    EXPECT_EQ(countText(lines, "Rate limiter disabled"), 1u);
    EXPECT_EQ(countText(lines, "Enabling rate limiter: max 50000 bytes per second"), 1u);
}

// k = 1 with m = 255 brings 256 datagrams a block, far more than the queue
// can take while the send thread is held up. Ten seconds of that (on the
// sender's clock) write about one line a second, and the counts in the lines
// add up to every refusal.
TEST(RateLimiter, AFloodOfRefusalsIsToldOnceASecondWithTheCount) {
    constexpr int kBlocks = 941;  // 10 s of 10.625 ms blocks
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 320;
    config.streamSettings.redundancyK = 1;
    config.streamSettings.redundancyM = 255;
    config.streamSettings.rateLimit = (320 * 256 + 100) * 125;
    LogCapture capture(config);
    FakePacer pacer;
    {
        TRPSender sender(&config, pacer.options(), 0);
        offer(sender, 1, 100);  // sent at once: the schedule moves ahead
        ASSERT_TRUE(eventually([&] { return sender.queuedCount() == 0; }));
        pacer.hold();
        offer(sender, 2, 100);  // waits for the schedule, held
        ASSERT_TRUE(pacer.waitUntilHeld());
        const std::vector<uint8_t> payload(400, 0x5A);
        for (int block = 0; block < kBlocks; ++block) {
            pacer.clock.advance(10'625'000);
            sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, false, true, false, true, false, 0.0f, 0,
                             0.5f);
        }
        EXPECT_EQ(sender.queuedCount(), 256u);
        pacer.release();
    }
    const auto lines = capture.flush();
    size_t refusalLines = 0;
    uint64_t told = 0;
    size_t limiterLines = 0;
    for (const auto& line : lines) {
        if (line.text.find("rate limiter") != std::string::npos || line.text.starts_with("Bit rate exceeded")) ++limiterLines;
        if (!line.text.starts_with("Could not put packet")) continue;
        ++refusalLines;
        unsigned long long more = 0;
        const size_t open = line.text.find(" (");
        if (open != std::string::npos) {
            ASSERT_EQ(std::sscanf(line.text.c_str() + open, " (%llu more suppressed)", &more), 1);
        }
        told += 1 + more;
    }
    EXPECT_GE(refusalLines, 10u);
    EXPECT_LE(refusalLines, 11u);
    EXPECT_LT(limiterLines, 30u);
    // 255 found room behind the held datagram; the refusals after the last
    // line are still to be told.
    const uint64_t refused = uint64_t(kBlocks) * 256 - 255;
    EXPECT_LE(told, refused);
    EXPECT_GT(told, refused - uint64_t(256 * 100)) << "at most a second of refusals is still untold";
}

// 1000 bytes at 10000 B/s put the schedule exactly 0.1 s ahead.
TEST(RateLimiter, ScheduleFurtherThanATenthOfASecondAheadResetsItAndLosesNoDatagram) {
    TessarelInstanceConfig config;
    config.streamSettings.rateLimit = 10000;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        addReceiver(sender, receiver);
        offer(sender, 1, 1000);
        ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
        offer(sender, 2, 1000);  // exactly 0.1 s ahead: sleeps
        ASSERT_TRUE(receiver.waitForCount(0, 2, 5s));
        EXPECT_EQ(pacer.sleeps(), (std::vector<int64_t>{100}));

        pacer.clock.advance(-1);  // now 0.1 s + 1 ns ahead
        offer(sender, 3, 1000);
        // The skipped datagram leaves without waiting for another one, and
        // the queue is empty again.
        ASSERT_TRUE(receiver.waitForCount(0, 3, 5s));
        EXPECT_TRUE(eventually([&] { return sender.queuedCount() == 0; }));
        offer(sender, 4, 1000);
        offer(sender, 5, 1000);
        ASSERT_TRUE(receiver.waitForCount(0, 5, 5s));
        EXPECT_EQ(tagsAt(receiver), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(sender.queuedCount(), 0u);
        EXPECT_EQ(pacer.sleeps(), (std::vector<int64_t>{100, 100, 100})) << "one message, then pacing as before";
    }
    const auto status = capture.statusMessages();
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Unexpected clock value (NTP sync?), offset 100000001"), 1u);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], std::make_pair(int(StatusCritical), std::string("Unexpected clock value (NTP sync?), offset 100000001")));
}

// L = 55000, m = 4, 320 kbit/s: a datagram may wait 97 ms.
TEST(RateLimiter, LateRedundancyIsDroppedAtTheHeadAndReportedWhenARedundancyHeadNextPasses) {
    TessarelInstanceConfig config;
    config.streamSettings.rateLimit = 55000;
    config.streamSettings.redundancyM = 4;
    config.streamSettings.bitRate = 320;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        addReceiver(sender, receiver);
        offer(sender, 1, 1000);
        ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));

        // Hold the thread while a late queue builds up behind data datagram 2.
        pacer.hold();
        offer(sender, 2, 1000);
        ASSERT_TRUE(pacer.waitUntilHeld());
        for (uint32_t tag = 10; tag < 13; ++tag) offer(sender, tag, 1000, TRP::PriorityRedundancy);
        pacer.clock.advance(1'000'000'000);
        pacer.release();
        // 2 is a second late and still sent; the three behind it are dropped.
        ASSERT_TRUE(receiver.waitForCount(0, 2, 5s));
        ASSERT_TRUE(eventually([&] { return sender.queuedCount() == 0; }));

        offer(sender, 3, 1000);  // a data head reports nothing
        ASSERT_TRUE(receiver.waitForCount(0, 3, 5s));
        offer(sender, 20, 1000, TRP::PriorityRedundancy);  // in time: passes and reports
        ASSERT_TRUE(receiver.waitForCount(0, 4, 5s));
        EXPECT_EQ(tagsAt(receiver), (std::vector<uint32_t>{1, 2, 3, 20}));
    }
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Bit rate exceeded - rate limiter dropped 3 lower-priority packets"), 1u);
    size_t reports = 0;
    for (const auto& line : lines) reports += line.text.starts_with("Bit rate exceeded") ? 1 : 0;
    EXPECT_EQ(reports, 1u);
}

TEST(RateLimiter, DatagramsThatProtectionRefusesAreNotSentButKeepThePacing) {
    TessarelInstanceConfig config;
    config.streamSettings.rateLimit = 10000;
    config.streamSettings.protectionEnabled = true;  // and no key
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    Sender sender(&config, pacer.options());
    addReceiver(sender, receiver);
    offer(sender, 1, 1000);
    offer(sender, 2, 1000);
    ASSERT_TRUE(eventually([&] { return pacer.finishedSleeps() == 1 && sender.queuedCount() == 0; }));
    EXPECT_EQ(pacer.sleeps(), (std::vector<int64_t>{100}));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(receiver.count(0), 0u);
}

// ------------------------------------------------------------------ rate limiter, real clock

TEST(RateLimiter, PacesTheQueueAtTheLimitOnTheRealClock) {
    constexpr int kDatagrams = 30;
    constexpr size_t kBytes = 1000;
    constexpr uint32_t kLimit = 100000;  // 10 ms a datagram
    const auto expected = std::chrono::duration<double>(double((kDatagrams - 1) * kBytes) / kLimit);
    for (bool withDestination : {true, false}) {
        SCOPED_TRACE(withDestination ? "one destination" : "no destination");
        TessarelInstanceConfig config;
        config.streamSettings.rateLimit = kLimit;
        Networking::SenderOptions options;
        options.addPause = 1ms;
        LoopbackReceiver receiver(AF_INET, 1);
        Sender sender(&config, options);
        if (withDestination) addReceiver(sender, receiver);
        // The schedule starts when the thread starts; one datagram that
        // empties the queue puts it on the clock of the run.
        offer(sender, 1000, kBytes);
        ASSERT_TRUE(eventually([&] { return sender.queuedCount() == 0; }));

        const auto start = std::chrono::steady_clock::now();
        for (uint32_t tag = 0; tag < kDatagrams; ++tag) offer(sender, tag, kBytes);
        ASSERT_TRUE(eventually([&] { return sender.queuedCount() == 0; }, 10s));
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (withDestination) {
            ASSERT_TRUE(receiver.waitForCount(0, kDatagrams + 1, 5s));
            const auto got = receiver.datagrams(0);
            took = got.back().at - got[1].at;
            // Most gaps are the limit's 10 ms: a busy machine delays a few,
            // a slower pace all of them.
            std::vector<std::chrono::duration<double>> gaps;
            for (size_t i = 2; i < got.size(); ++i) gaps.push_back(got[i].at - got[i - 1].at);
            std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
            EXPECT_LT(gaps[gaps.size() / 2], 20ms);
        }
        EXPECT_GT(took.count(), 0.8 * expected.count());
    }
}

// ------------------------------------------------------------------ shutdown

// A pause of a minute after the add: a stop that waited it out, or a wait
// that nothing woke, would take far longer than 10 s.
TEST(SenderShutdown, ReturnsPromptlyWhileTheThreadsWaitOrTheSocketThreadPauses) {
    TessarelInstanceConfig config;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::SenderOptions options;
    options.addPause = 60s;
    for (bool pausing : {false, true}) {
        auto sender = std::make_unique<Sender>(&config, options);
        if (pausing) addReceiver(*sender, receiver);
        const auto start = std::chrono::steady_clock::now();
        sender.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << (pausing ? "pausing" : "waiting");
    }
}

TEST(SenderShutdown, AThreadStillBusyAfterTwoSecondsIsWaitedForNotDetached) {
    TessarelInstanceConfig config;
    config.streamSettings.rateLimit = 10000;
    LogCapture capture(config);
    FakePacer pacer;
    auto sender = std::make_unique<Sender>(&config, pacer.options());
    offer(*sender, 1, 1000);
    ASSERT_TRUE(eventually([&] { return sender->queuedCount() == 0; }));
    pacer.hold();
    offer(*sender, 2, 1000);
    ASSERT_TRUE(pacer.waitUntilHeld());

    std::thread releaser([&] {
        std::this_thread::sleep_for(2300ms);
        pacer.release();
    });
    sender.reset();
    // Had the thread been detached after 2 s, its sleep would still be held.
    EXPECT_EQ(pacer.finishedSleeps(), 1);
    releaser.join();
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Waiting for the send thread to finish"), 1u);
    EXPECT_EQ(countText(lines, "Waiting for the socket thread to finish"), 0u);
}

}  // namespace
