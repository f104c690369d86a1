// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorList.h"
#include "core/Status.h"
#include "platform/Clock.h"

namespace {

constexpr int kProducers = 4;

// Runs ring.drain() in a loop until stopped, then once more.
class DrainThread {
public:
    explicit DrainThread(StatusMessageRing& ring, int pauseMicroseconds = 0)
        : thread_([this, &ring, pauseMicroseconds] {
              while (!stop_.load(std::memory_order_acquire)) {
                  ring.drain();
                  if (pauseMicroseconds > 0) {
                      std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
                  } else {
                      std::this_thread::yield();
                  }
              }
              ring.drain();
          }) {}
    ~DrainThread() { stop(); }
    void stop() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Parses the "p<producer> n<number>" that ends a slot text.
bool parseProducerMessage(const char* text, int* producer, int* number) {
    const char* last = nullptr;
    for (const char* at = std::strstr(text, " p"); at != nullptr; at = std::strstr(at + 1, " p")) last = at;
    return last != nullptr && std::sscanf(last, " p%d n%d", producer, number) == 2;
}

// Checks a serialised table's framing; returns false on any inconsistency.
bool wellFormed(const uint8_t* data, int length) {
    int at = 0;
    int expectedIndex = 0;
    auto u16 = [&](int offset) { return (int(data[offset]) << 8) | int(data[offset + 1]); };
    while (at < length) {
        if (at + 4 > length || u16(at) != expectedIndex++) return false;
        const int count = u16(at + 2);
        at += 4;
        if (count > 0) {
            if (at + 2 > length) return false;
            const int textLength = u16(at);
            if (textLength % 2 != 0 || textLength > ErrorListTable::kTextSize) return false;
            at += 2 + textLength;
        }
    }
    return at == length && expectedIndex == ErrorListTable::kSlots;
}

TEST(StatusConcurrency, PostDrainRouteSerializeAndClearTogether) {
    platform::FakeWallClock clock{int64_t(1709622489) * platform::kTicksPerSecond};
    StatusMessageRing ring{nullptr, clock};
    ErrorListTable table;
    std::atomic<int> changes{0};
    table.setChangeCallback([&] { changes.fetch_add(1, std::memory_order_relaxed); });

    constexpr int kPostsEach = 3000;
    std::atomic<bool> stopReader{false};
    std::atomic<int> malformed{0};
    std::atomic<int> serialized{0};
    std::thread reader([&] {
        int round = 0;
        while (!stopReader.load(std::memory_order_acquire)) {
            const int client = round % ErrorListTable::kClients;
            int length = 0;
            const uint8_t* data = table.serialize(client, &length);
            if (data == nullptr || !wellFormed(data, length)) malformed.fetch_add(1);
            serialized.fetch_add(1, std::memory_order_relaxed);
            table.clear(round % 8 == 0 ? -1 : round % 70);  // 64..69 are no slots
            (void)table.listedCount();
            (void)table.slot(round % 64);
            ++round;
        }
    });

    DrainThread drainer(ring);
    std::vector<std::thread> producers;
    std::atomic<int> started{0};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            started.fetch_add(1);
            for (int n = 0; n < kPostsEach; ++n) {
                switch (n % 4) {
                    case 0: ring.post(StatusOk, "level {:.2f} p{} n{}", 0.5f * float(n), p, n); break;
                    case 1: ring.postKeyed(StatusWarning, p + 1, "keyed p{} n{}", p, n); break;
                    case 2: ring.postText(StatusError, "fixed text"); break;
                    default: {
                        StatusMessage m{StatusOk, 0, {}};
                        std::snprintf(m.text, sizeof m.text, "pushed p%d n%d", p, n % 50);
                        ring.push(m);
                    }
                }
                if (n % 256 == 0) clock.advance(platform::kTicksPerSecond);
            }
        });
    }
    // Route while the producers run: held messages and direct delivery overlap.
    while (started.load() < kProducers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ring.routeTo(&table);

    for (auto& t : producers) t.join();
    drainer.stop();
    while (serialized.load() < 10) std::this_thread::yield();
    stopReader.store(true, std::memory_order_release);
    reader.join();

    EXPECT_TRUE(ring.isRouted());
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_GT(changes.load(), 0);
    EXPECT_LE(ring.heldMessages().size(), size_t(StatusMessageRing::kHeldSlots));
}

TEST(StatusConcurrency, ModerateRateLosesNothing) {
    platform::FakeWallClock clock{int64_t(1709622489) * platform::kTicksPerSecond};
    StatusMessageRing ring{nullptr, clock};
    ErrorListTable table;
    std::atomic<long> delivered{0};
    table.setChangeCallback([&] { delivered.fetch_add(1, std::memory_order_acq_rel); });
    ring.routeTo(&table);

    constexpr int kPostsEach = 4000;
    // Producers keep fewer than kQueueSlots posts in flight, so nothing may be lost.
    constexpr long kInFlight = StatusMessageRing::kQueueSlots - 2 * kProducers;
    std::atomic<long> posted{0};

    std::atomic<bool> stopReader{false};
    std::atomic<int> malformed{0};
    std::thread reader([&] {
        for (int round = 0; !stopReader.load(std::memory_order_acquire); ++round) {
            int length = 0;
            const uint8_t* data = table.serialize(round % ErrorListTable::kClients, &length);
            if (!wellFormed(data, length)) malformed.fetch_add(1);
            table.clear(64);  // no slot: must change nothing
            std::this_thread::yield();
        }
    });

    DrainThread drainer(ring);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < kPostsEach; ++n) {
                while (posted.load(std::memory_order_acquire) - delivered.load(std::memory_order_acquire) >=
                       kInFlight) {
                    std::this_thread::yield();
                }
                posted.fetch_add(1, std::memory_order_acq_rel);
                ring.postKeyed(StatusWarning, p + 1, "progress {:.1f} p{} n{}", float(n) / 10.0f, p, n);
            }
        });
    }
    for (auto& t : producers) t.join();
    drainer.stop();
    stopReader.store(true, std::memory_order_release);
    reader.join();

    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(ring.droppedCount(), 0u);
    EXPECT_EQ(delivered.load(), long(kProducers) * kPostsEach);
    ASSERT_EQ(table.listedCount(), kProducers) << "one slot per key";
    for (int i = 0; i < kProducers; ++i) {
        const auto slot = table.slot(i);
        int producer = -1;
        int number = -1;
        ASSERT_TRUE(parseProducerMessage(slot.text, &producer, &number)) << slot.text;
        EXPECT_EQ(slot.key, producer + 1);
        EXPECT_EQ(slot.count, kPostsEach);
        EXPECT_EQ(number, kPostsEach - 1) << "the last post of each producer is shown";
    }
}

TEST(StatusConcurrency, FloodDropsOldestAndKeepsEachProducersOrder) {
    platform::FakeWallClock clock{int64_t(1709622489) * platform::kTicksPerSecond};
    StatusMessageRing ring{nullptr, clock};
    ErrorListTable table;
    std::atomic<long> delivered{0};
    std::atomic<int> outOfOrder{0};
    int lastSeen[kProducers];
    for (int& n : lastSeen) n = -1;
    // Runs on the drain thread after each delivery: every producer's shown number
    // may only grow, even with posts lost in between.
    table.setChangeCallback([&] {
        delivered.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < kProducers; ++i) {
            const auto slot = table.slot(i);
            int producer = -1;
            int number = -1;
            if (slot.count == 0 || !parseProducerMessage(slot.text, &producer, &number)) continue;
            if (producer < 0 || producer >= kProducers) {
                outOfOrder.fetch_add(1);
                continue;
            }
            if (number < lastSeen[producer]) outOfOrder.fetch_add(1);
            lastSeen[producer] = number;
        }
    });
    ring.routeTo(&table);

    constexpr int kPostsEach = 20000;
    DrainThread drainer(ring, 2000);  // far slower than the producers
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < kPostsEach; ++n) ring.postKeyed(StatusError, p + 1, "flood p{} n{}", p, n);
        });
    }
    for (auto& t : producers) t.join();
    drainer.stop();

    const long posted = long(kProducers) * kPostsEach;
    const long lost = posted - delivered.load();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(lost, 0) << "the flood should overrun the queue";
    // Only posts that found no place are counted, never more than were lost.
    // (How many of the lost were discarded as oldest depends on scheduling; the
    // single-threaded tests pin that down.)
    EXPECT_LE(long(ring.droppedCount()), lost);
    // Whole bursts of a producer may be overwritten, but never every post.
    EXPECT_GE(table.listedCount(), 1);
    EXPECT_LE(table.listedCount(), kProducers);
}

}  // namespace
