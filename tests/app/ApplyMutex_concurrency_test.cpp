// SPDX-License-Identifier: GPL-3.0-or-later
// Two threads that change rows and apply at once, each under the apply lock as
// every writer of the engine settings does: ids stay unique and rising, every
// command reaches the socket thread, and the rows end as the last apply left them.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ModelTestSupport.h"

using namespace apptest;
using namespace std::chrono_literals;

TEST(ApplyMutex, TwoWritersGiveUniqueRisingIdsAndLoseNoCommand) {
    TestModel t(0ms);
    constexpr int kRounds = 40;
    std::mutex seenMutex;
    std::vector<int> seen;  // new ids in the order the applies made them

    auto writer = [&](int firstRow, const char* host) {
        for (int round = 0; round < kRounds; ++round) {
            std::lock_guard lock(t.host().applyMutex);
            EngineSettings& s = t.settings();
            for (int n = firstRow; n < firstRow + 5; ++n) {
                s.destinationEnabled[n] = 1;
                std::strcpy(s.destinationHost[n], host);
                s.destinationPort[n] = 41000 + round;
            }
            std::vector<int> before(t.host().destinationId + firstRow, t.host().destinationId + firstRow + 5);
            t.apply();
            std::lock_guard seenLock(seenMutex);
            for (int n = firstRow; n < firstRow + 5; ++n)
                if (t.host().destinationId[n] != before[size_t(n - firstRow)]) seen.push_back(t.host().destinationId[n]);
        }
    };
    std::thread a(writer, 0, "127.0.0.1");
    std::thread b(writer, 50, "127.0.0.1");
    a.join();
    b.join();

    ASSERT_EQ(seen.size(), size_t(2 * kRounds * 5));
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << i;

    ASSERT_TRUE(eventually([&] { return t.settled(); }));
    std::set<int32_t> expected;
    {
        std::lock_guard lock(t.host().applyMutex);
        for (int n = 0; n < kDestinationRows; ++n)
            if (t.host().appliedDestinationOn[n]) expected.insert(t.host().destinationId[n]);
    }
    EXPECT_EQ(expected.size(), 10u);
    ASSERT_TRUE(eventually([&] {
        const auto ids = t.sender().destinationIds();
        return std::set<int32_t>(ids.begin(), ids.end()) == expected && ids.size() == expected.size();
    }));
}
