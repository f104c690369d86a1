// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionRandom.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<int> draws(int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(web::sessionRandom());
    return out;
}

TEST(SessionRandom, InRangeAndSeededApartInEachThread) {
    const std::vector<int> here = draws(1000);
    for (int v : here) ASSERT_TRUE(v >= 0 && v <= 32767) << v;
    // Uniform draws of 1000 from 32768 values repeat about 15 times, leaving some 985 distinct, so
    // 900 leaves room for chance.
    EXPECT_GT(std::set<int>(here.begin(), here.end()).size(), 900u);
    std::vector<int> a, b;
    // Each new thread takes its first eight draws, which a fixed per-thread seed would make equal;
    // join finishes the write before the comparison.
    std::thread([&] { a = draws(8); }).join();
    std::thread([&] { b = draws(8); }).join();
    EXPECT_NE(a, b);  // seeded from the system's entropy, not from the time
}

}  // namespace
