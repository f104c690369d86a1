// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/CapturePeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "web/content/InterfaceSampleHook.h"

namespace {

// Feeds a ring through its tap and reads the level back with fixed arguments, so the tests vary
// just the ring rate and the samples. The ring is declared before the tap because members are
// built in that order.
struct Capture {
    std::shared_ptr<OldSamples> ring = std::make_shared<OldSamples>(false);
    InterfaceSampleHook tap{ring};
    explicit Capture(float rate = 192000.0f) { ring->ringRate.store(rate); }
    void write(const std::vector<float>& block) { tap.process(block.data(), int(block.size())); }
    float peak() { return capturePeak(*ring, 1024, 192000.0f, 29); }
};

TEST(CapturePeak, SineSilenceAndANewRing) {
    Capture sine;
    std::vector<float> block(8192);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float(std::sin(2.0 * std::numbers::pi * 997.0 * double(i) / 192000.0));
    sine.write(block);
    // At about 192.6 samples per period, the sample nearest a crest misses it by under 0.02 %,
    // well inside the 0.1 % allowed.
    EXPECT_NEAR(sine.peak(), 32768.0f, 32768.0f * 0.001f);

    Capture silence;
    silence.write(std::vector<float>(8192, 0.0f));
    EXPECT_EQ(silence.peak(), 0.0f);

    Capture fresh;
    EXPECT_EQ(fresh.peak(), OldSamples::kFillValue);
}

// Marks the first and the last slot of the window and the slot on each side
// of it: only the two inside may count.
void expectWindow(Capture& c, int32_t displayIndex, int32_t first) {
    CaptureBuffer* buffer = c.ring->buffer();
    const int32_t size = c.ring->capacity.load();
    // C++ keeps the sign of the dividend in %, so the size is added back: -246 becomes 52426 in a
    // ring of 52672.
    const auto at = [&](int32_t i) { return ((i % size) + size) % size; };
    for (int32_t i = 0; i < size; ++i) buffer->store(i, 0.0f);
    buffer->store(at(first - 1), 9000.0f);
    buffer->store(at(first + 1024), 9000.0f);
    buffer->store(at(first), 3.0f);
    buffer->store(at(first + 1023), 5.0f);
    c.ring->displayIndex.store(displayIndex);
    EXPECT_EQ(c.peak(), 5.0f);
    // With the larger mark gone, the 3 must show, which proves the first slot counts too.
    buffer->store(at(first + 1023), 0.0f);
    EXPECT_EQ(c.peak(), 3.0f);
}

TEST(CapturePeak, WindowEndsTwoHundredFiftySixBeforeTheDisplayPosition) {
    Capture c;
    ASSERT_EQ(c.ring->capacity.load(), 52672);
    // The start wraps: 100 - 1280 + 52672 = 51492.
    expectWindow(c, 100, 51492);  // through 52515
    expectWindow(c, 30000, 30000 - 1280);
}

TEST(CapturePeak, AtALowerRingRateTheWindowStartsAtTheGuard) {
    Capture c(48000.0f);
    expectWindow(c, 1000, 1000 - 256);
    Capture unset(0.0f);
    // A zero rate gives the same start; here the window itself wraps, from 52426 to the end and on
    // through 777.
    expectWindow(unset, 10, 10 - 256);
}

TEST(CapturePeak, HoldsNothingAfterTheCall) {
    Capture c;
    c.peak();
    for (int client = 0; client < OldSamples::kClients; ++client)
        EXPECT_EQ(c.ring->buffer()->readerRefs[client].load(), 0);
}

TEST(NaturalLog, OneAndAMillionth) {
    EXPECT_EQ(naturalLog(1.0f), 0.0f);
    // ln(1e-6) = -6 * 2.302585.
    EXPECT_NEAR(naturalLog(1e-6f), -13.8155f, 1e-4f);
}

}  // namespace
