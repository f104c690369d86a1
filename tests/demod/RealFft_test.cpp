// SPDX-License-Identifier: GPL-3.0-or-later
#include "demod/RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// Memory from aligned_alloc has to go back through free; the default deleter of a float array
// would call delete[].
struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<float[], FreeDeleter>;

// 64-byte aligned, with a guard area after the N + 2 floats.
Buffer alignedBuffer(size_t floats) {
    // The size is rounded up to a multiple of 64, as aligned_alloc traditionally requires. For
    // 4098 floats the 16 guard floats make 16456 bytes, rounded to 16512.
    const size_t bytes = ((floats + 16) * sizeof(float) + 63) & ~size_t(63);
    return Buffer(static_cast<float*>(std::aligned_alloc(64, bytes)));
}

class RealFftTest : public ::testing::Test {
protected:
    // The transforms refuse orders that are not set up, so this comes first. The returned list
    // names the orders that failed and must be empty.
    void SetUp() override { ASSERT_TRUE(realfft::setUpTransforms().empty()); }
};

TEST_F(RealFftTest, RoundTripReturnsTheInputAtEveryOrder) {
    // A fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 random(12);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int order = realfft::kMinOrder; order <= realfft::kMaxOrder; ++order) {
        SCOPED_TRACE(order);
        const size_t n = size_t(1) << order;
        Buffer data = alignedBuffer(n + 2);
        std::vector<float> input(n);
        for (auto& v : input) v = uniform(random);
        std::copy(input.begin(), input.end(), data.get());
        // The N real samples become N / 2 + 1 complex bins, hence two extra floats. Filling them
        // with 7 proves below that the forward transform writes them.
        data[n] = data[n + 1] = 7.0f;
        for (size_t i = n + 2; i < n + 16; ++i) data[i] = 42.0f;
        realfft::forward(order, data.get());
        // For real input the bins at 0 and N / 2 have no imaginary part, and both must be exactly
        // zero.
        EXPECT_EQ(data[1], 0.0f);
        EXPECT_EQ(data[n + 1], 0.0f);
        realfft::inverse(order, data.get());
        float worst = 0.0f;
        // The forward transform is unscaled, so the input only comes back if the inverse divides
        // by N.
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(data[i] - input[i]));
        EXPECT_LE(worst, 2e-6f);
        for (size_t i = n + 2; i < n + 16; ++i) ASSERT_EQ(data[i], 42.0f) << i;
    }
}

TEST_F(RealFftTest, ForwardTransformIsUnscaledInTheCcsLayout) {
    constexpr size_t n = 4096;
    Buffer data = alignedBuffer(n + 2);
    // An impulse at the middle: X[k] = (-1)^k.
    std::fill(data.get(), data.get() + n + 2, 0.0f);
    data[2048] = 1.0f;
    realfft::forward(12, data.get());
    for (size_t k = 0; k <= n / 2; ++k) {
        ASSERT_NEAR(data[2 * k], (k % 2) ? -1.0f : 1.0f, 1e-6f) << k;
        ASSERT_NEAR(data[2 * k + 1], 0.0f, 1e-6f) << k;
    }
    // A constant c: bin 0 = N c, everything else 0.
    std::fill(data.get(), data.get() + n, 0.25f);
    realfft::forward(12, data.get());
    // 4096 samples of 0.25 add up to 1024.
    EXPECT_NEAR(data[0], 1024.0f, 1e-3f);
    for (size_t i = 2; i < n + 2; ++i) ASSERT_NEAR(data[i], 0.0f, 1e-3f) << i;
    EXPECT_EQ(data[1], 0.0f);
    EXPECT_EQ(data[n + 1], 0.0f);
}

TEST_F(RealFftTest, RefusesOrdersNotSetUpAndMisalignedBuffers) {
    Buffer data = alignedBuffer(4098 + 16);
    data[0] = 3.0f;
    EXPECT_THROW(realfft::forward(0, data.get()), std::invalid_argument);
    EXPECT_THROW(realfft::forward(17, data.get()), std::invalid_argument);
    EXPECT_THROW(realfft::inverse(-1, data.get()), std::invalid_argument);
    EXPECT_THROW(realfft::forward(12, data.get() + 1), std::invalid_argument);
    // Four floats are 16 bytes: alignment that is enough for small vectors is still refused.
    EXPECT_THROW(realfft::inverse(12, data.get() + 4), std::invalid_argument);
    EXPECT_THROW(realfft::forward(12, nullptr), std::invalid_argument);
    // A refused call must leave the buffer as it was.
    EXPECT_EQ(data[0], 3.0f);
    EXPECT_FALSE(realfft::isSetUp(0));
    EXPECT_FALSE(realfft::isSetUp(17));
}

TEST_F(RealFftTest, SetUpFromTwoThreadsPlansEachOrderOnce) {
    // The lists start out non-empty, so finding them empty later shows that both threads stored a
    // result.
    std::vector<int> failedA{-1}, failedB{-1};
    std::thread a([&] { failedA = realfft::setUpTransforms(); });
    std::thread b([&] { failedB = realfft::setUpTransforms(); });
    a.join();
    b.join();
    EXPECT_TRUE(failedA.empty());
    EXPECT_TRUE(failedB.empty());
    // Two plans for each order. SetUp has already run the set-up once, so the count also shows
    // that repeated calls plan nothing again.
    EXPECT_EQ(realfft::plansMade(), 2 * (realfft::kMaxOrder - realfft::kMinOrder + 1));
    for (int order = realfft::kMinOrder; order <= realfft::kMaxOrder; ++order) EXPECT_TRUE(realfft::isSetUp(order));
}

}  // namespace
