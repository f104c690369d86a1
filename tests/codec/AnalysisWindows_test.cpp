// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/AnalysisWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/Prediction.h"

namespace {

// ---------------------------------------------------------------- windows

TEST(CodecWindows, RowsRiseToOneAndFallBackSymmetrically) {
    const auto& w = analysisWindows();
    for (int n = 0; n < kWindowLength; ++n) EXPECT_EQ(w[n], 1.0) << "row 0 is all ones, n " << n;
    for (int n = 0; n < kWindowLength; ++n)
        EXPECT_NEAR(w[16 * kWindowLength + n], 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / 31.0), 1e-15)
            << "row 16 is the 32-point Hamming window, n " << n;
    // Row k may leave 1 only in the k samples at each end. Row 8 is flat for n 8 to 23, and row 16
    // has no flat part, since n would have to be at least 16 and below 16.
    for (int k = 1; k < kWindowRowCount; ++k) {
        const double* row = w.data() + k * kWindowLength;
        EXPECT_DOUBLE_EQ(row[0], 0.08) << "row " << k;
        EXPECT_DOUBLE_EQ(row[kWindowLength - 1], 0.08) << "row " << k;
        for (int n = 0; n < kWindowLength; ++n) {
            // Exact equality, not nearness: cosines taken separately for n and its mirror 31 - n
            // could differ in the last bit and fail here.
            EXPECT_EQ(row[n], row[kWindowLength - 1 - n]) << "row " << k << " n " << n;
            if (n >= k && n < kWindowLength - k) {
                EXPECT_EQ(row[n], 1.0) << "row " << k << " n " << n;
            }
        }
    }
    // Row 8 of the float instances, from its double values.
    EXPECT_DOUBLE_EQ(w[8 * kWindowLength + 1], 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi / 15.0));
}

// Nothing runs between construction and the comparison, so a new predictor must already hold the
// whole table.
TEST(CodecWindows, EveryPredictorHoldsThemInItsPrecision) {
    const auto& w = analysisWindows();
    auto d15 = std::make_unique<ChannelPredictor<double, 15>>();
    auto d5 = std::make_unique<ChannelPredictor<double, 5>>();
    auto f11 = std::make_unique<ChannelPredictor<float, 11>>();
    auto f3 = std::make_unique<ChannelPredictor<float, 3>>();
    for (size_t i = 0; i < w.size(); ++i) {
        ASSERT_EQ(d15->windowTable[i], w[i]);
        ASSERT_EQ(d5->windowTable[i], w[i]);
        // The float tables must be the double values rounded once to float. Windows computed in
        // float arithmetic could be off by a last bit and fail.
        ASSERT_EQ(f11->windowTable[i], static_cast<float>(w[i]));
        ASSERT_EQ(f3->windowTable[i], static_cast<float>(w[i]));
    }
    EXPECT_EQ(f11->predictionLimit, 1.5f);
    EXPECT_EQ(d15->resetScale, 128);
}

}  // namespace
