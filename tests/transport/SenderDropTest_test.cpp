// SPDX-License-Identifier: GPL-3.0-or-later
// The rate limiter's drop decision as a pure function of the queue, the time
// and the stream settings.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "transport/Sender.h"

namespace {

using Networking::allowedDelayMs;
using Networking::headIsLate;
using Networking::PacketSlot;
using Networking::QueueSnapshot;

// Checks the rate limiter's two calculations without a thread, socket or clock: how long a
// datagram may wait, and whether the queue's head is late. Times are plain nanosecond numbers, and
// the queue is a hand-filled ring of slots seen through a QueueSnapshot. The first test fixes the
// allowed delay in milliseconds, and the second builds its deadlines on one of those results, 97
// ms.
TEST(DropTest, AllowedDelayFollowsTheSinglePrecisionFormula) {
    struct Case {
        int32_t sampleRate, bitRate, m;
        uint32_t limit;
        int32_t ms;
    };
    const Case cases[] = {
        {192000, 320, 4, 55000, 97},
        {192000, 320, 4, 440000, 56},
        {192000, 320, 20, 55000, 282},
        {192000, 320, 0, 55000, 50},
        {192000, 320, 0, 0, 50},  // 0 / 0: no payload to wait for
        // Settings that make no sense give a defined answer, never undefined
        // behaviour in the conversion.
        {0, 320, 4, 55000, INT_MAX},
        {192000, 320, 4, 0, INT_MAX},
    };
    for (const Case& c : cases) {
        // With m = 0 the delay is 50 ms; a larger m adds to it, and a higher limit shrinks the
        // added part, from 47 ms at 55000 to 6 ms at 440000.
        EXPECT_EQ(allowedDelayMs(c.sampleRate, c.bitRate, c.m, c.limit), c.ms)
            << c.sampleRate << " Hz, " << c.bitRate << " kbit/s, m " << c.m << ", L " << c.limit;
    }
}

// L = 55000, m = 4, 320 kbit/s at 192000 Hz: 97 ms allowed; 1000 bytes take
// 18181818 ns at the limit.
TEST(DropTest, NewestDeadlineAgainstTheTimeTheWholeQueueNeeds) {
    constexpr int64_t t0 = 5'000'000'000;
    constexpr int64_t allowed = 97'000'000;
    constexpr int64_t oneSlot = 18'181'818;
    auto ring = std::make_unique<PacketSlot[]>(Networking::Sender::kQueueSlots);

    struct Queued {
        uint32_t size;
        int64_t enqueueTime;
    };
    struct Case {
        const char* name;
        uint32_t readIndex;
        std::vector<Queued> queue;
        int64_t now;
        bool late;
    };
    // The head is late when now plus the time to send the whole queue passes the newest datagram's
    // deadline. Ten datagrams need about 182 ms against 97 allowed, so even fresh ones are late;
    // two need 36 ms and are not, however old the head is.
    const Case cases[] = {
        {"lone head exactly on its deadline", 0, {{1000, t0}}, t0 + allowed - oneSlot, false},
        {"lone head 1 ns past it", 0, {{1000, t0}}, t0 + allowed - oneSlot + 1, true},
        {"an old head behind which a fresh datagram waits", 7, {{1000, t0 - 10'000'000'000}, {1000, t0}}, t0, false},
        {"a fresh tail behind a queue too long to drain in time", 0, std::vector<Queued>(10, {1000, t0}), t0, true},
        {"the same across the end of the ring", 250, std::vector<Queued>(10, {1000, t0}), t0, true},
        {"a short queue across the end of the ring", 255, std::vector<Queued>(2, {1000, t0}), t0, false},
        {"empty queue", 0, {}, t0 + 60'000'000'000, false},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.queue.size(); ++i) {
            // The ring is not cleared between cases, so a check reading beyond the snapshot's
            // count would meet old entries. From index 250, ten datagrams use slots 250 to 255,
            // then 0 to 3.
            PacketSlot& slot = ring[(c.readIndex + i) % Networking::Sender::kQueueSlots];
            slot.size = c.queue[i].size;
            slot.enqueueTime = c.queue[i].enqueueTime;
            slot.priority = 0;
        }
        const QueueSnapshot snapshot{ring.get(), c.readIndex, uint32_t(c.queue.size())};
        // The settings go in as limit, m, bit rate, sample rate: the reverse of allowedDelayMs.
        EXPECT_EQ(headIsLate(snapshot, c.now, 55000, 4, 320, 192000), c.late) << c.name;
    }
}

TEST(DropTest, NothingIsLateWithTheLimiterOff) {
    auto ring = std::make_unique<PacketSlot[]>(Networking::Sender::kQueueSlots);
    ring[0].size = 4000;
    ring[0].enqueueTime = 0;
    // A limit of 0 switches the limiter off, so even a head that has waited 1000 seconds is not
    // late.
    EXPECT_FALSE(headIsLate({ring.get(), 0, 1}, 1'000'000'000'000, 0, 4, 320, 192000));
}

}  // namespace
