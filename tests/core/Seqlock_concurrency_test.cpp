// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/LastError.h"
#include "core/Seqlock.h"

namespace {

struct Record {
    uint32_t values[17];  // not a multiple of 8 bytes on purpose
};

TEST(SeqlockThreads, ReadersNeverSeeATornRecord) {
    Seqlock<Record> lock;
    std::atomic<bool> done{false};
    std::atomic<long> reads[3] = {0, 0, 0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done) {
                const Record record = lock.load();
                for (uint32_t v : record.values) ASSERT_EQ(v, record.values[0]);
                ++reads[r];
            }
        });
    }
    // The writer goes on until every reader has read a thousand times while
    // it writes: a busy machine may start them late.
    const auto readEnough = [&] {
        for (const auto& count : reads)
            if (count.load() < 1000) return false;
        return true;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Record record{};
    uint32_t i = 0;
    while (i < 200000 || (!readEnough() && std::chrono::steady_clock::now() < giveUp)) {
        ++i;
        for (uint32_t& v : record.values) v = i;
        lock.store(record);
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(lock.load().values[16], i);
    EXPECT_TRUE(readEnough()) << reads[0] << " " << reads[1] << " " << reads[2];
}

TEST(SeqlockThreads, CompetingLastErrorWritersDropRatherThanTear) {
    LastError::clear();
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c'}) {
        writers.emplace_back([&, c] {
            const std::string text(700 + (c - 'a') * 100, c);
            while (!done) {
                LastError::setText(text.c_str(), LastError::InvalidNumber);
                // Leave the reader room: writers that never pause can keep it retrying for ever.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    int whole = 0;
    // On a loaded machine the writers may not have run yet after the first reads.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 5000 || (whole == 0 && std::chrono::steady_clock::now() < giveUp); ++i) {
        const LastError::Snapshot s = LastError::read();
        const size_t length = std::strlen(s.text);
        for (size_t k = 0; k < length; ++k) ASSERT_EQ(s.text[k], s.text[0]);
        if (length) {
            ASSERT_EQ(length, size_t(700 + (s.text[0] - 'a') * 100));
            ++whole;
        }
    }
    // Texts the writers managed to publish are seen whole.
    EXPECT_GT(whole, 0);
    done = true;
    for (auto& t : writers) t.join();
    LastError::clear();
}

TEST(SeqlockThreads, PulseStatusIsPublishedWhole) {
    TessarelInstanceConfig config;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            float rate = 0;
            const PulseSyncStatus status = config.pulseStatus(&rate);
            ASSERT_EQ(status.matchedSecond, status.latestSecond);
            ASSERT_EQ(float(status.latestSecond), rate);
        }
    });
    PulseSyncStatus status{};
    for (int i = 0; i < 100000; ++i) {
        status.matchedSecond = status.latestSecond = i;
        config.storePulseStatus(status, float(i));
    }
    done = true;
    reader.join();
}

}  // namespace
