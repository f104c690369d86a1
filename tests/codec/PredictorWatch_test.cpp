// SPDX-License-Identifier: GPL-3.0-or-later
// When format 3's encoder asks for resets of a broken predictor, on a fixture
// whose breakdowns are staged: the encoder codes silence, which never hits
// the guard or the floor by itself, and the test adds one guard hit to
// channel 1's counter after every block coded while the predictor it stages
// is broken. The reset blocks are worked out by hand from the rules: a fresh
// predictor that shows a hit from its first full history (sample 308 of the
// reset block) to the end of the next block gets another reset at once, six
// times in a row at most, and six again once a reset has passed that test
// and held for 47 blocks; otherwise the slow watch asks, at 3 hits in the
// last 47 blocks and not within 8 blocks of a reset, twice as long after each
// reset it asked for, up to 47 blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/InstanceConfig.h"
#include "tests/codec/decoder/CodecDriver.h"

namespace {

struct SilenceSignal {
    void fill(float (*input)[kMaxBlockSamples], uint32_t n) {
        for (int c = 0; c < 3; ++c)
            for (uint32_t i = 0; i < n; ++i) input[c][i] = 0.0f;
    }
};

constexpr int kNever = -1;

struct Case {
    const char* name;
    // Per reset, in order: the blocks after the reset block from which the
    // predictor it starts is broken (0: from the start), until the next
    // reset; resets past the end never break.
    std::vector<int> breakAfter;
    uint32_t blocks;
    std::vector<uint32_t> resetBlocks;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class PredictorWatch : public ::testing::TestWithParam<Case> {};

TEST_P(PredictorWatch, ResetsAtTheWorkedOutBlocks) {
    const Case& c = GetParam();
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 320;
    refdec::CodecDriver driver(config, 5);
    driver.keyFrameInterval = 1000.0f;  // only the first reset is a key frame
    SilenceSignal silence;
    std::vector<uint32_t> resets;
    for (uint32_t b = 0; b < c.blocks; ++b) {
        refdec::CodecDriver::Sent sent;
        ASSERT_TRUE(driver.step(silence, 3, sent)) << "block " << b;
        if (sent.header.reset) resets.push_back(b);
        const size_t draw = resets.size() - 1;
        const int after = draw < c.breakAfter.size() ? c.breakAfter[draw] : kNever;
        if (after != kNever && b - resets.back() >= uint32_t(after))
            ++driver.coder->floatEncoder->predictors[1].guardHits;
    }
    EXPECT_EQ(resets, c.resetBlocks);
    EXPECT_EQ(driver.predictorResets, c.resetBlocks.size() - 1);
}

std::vector<uint32_t> withWatchEvery48From(std::vector<uint32_t> first, uint32_t blocks) {
    for (uint32_t b = first.back() + 48; b < blocks; b += 48) first.push_back(b);
    return first;
}

const std::vector<int> kSixBroken(6, 0);

std::vector<int> then(std::vector<int> draws, std::vector<int> more) {
    draws.insert(draws.end(), more.begin(), more.end());
    return draws;
}

INSTANTIATE_TEST_SUITE_P(
    Draws, PredictorWatch,
    ::testing::Values(
        Case{"Healthy", {}, 300, {0}},
        // The next block shows it, the one after resets.
        Case{"OneBrokenDraw", {0}, 300, {0, 2}},
        Case{"SixBrokenDraws", kSixBroken, 300, {0, 2, 4, 6, 8, 10, 12}},
        // The seventh waits for the slow watch: 9 blocks after the last
        // reset, then 17, 33 and from then on 48.
        Case{"SevenBrokenDraws", then(kSixBroken, {0}), 300, {0, 2, 4, 6, 8, 10, 12, 21}},
        Case{"StaysBroken", std::vector<int>(100, 0), 1000,
             withWatchEvery48From({0, 2, 4, 6, 8, 10, 12, 21, 38, 71}, 1000)},
        // The hit after the block after the reset block falls outside the
        // probation: the slow watch sees 3 hits at block 4 and waits to 8.
        Case{"BrokenAfterTheProbation", {1}, 300, {0, 9}},
        // Broken after a healthy start: only the slow watch sees it (hits
        // after blocks 81-83 of reset 21, a wait of 16), and the six come
        // back for the next draw: the reset at 21 passed and held 47 blocks.
        Case{"BrokenLateAfterSixRetries", then(kSixBroken, {0, 60, 0}), 300, {0, 2, 4, 6, 8, 10, 12, 21, 85, 87}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
