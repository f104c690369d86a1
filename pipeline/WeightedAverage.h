// SPDX-License-Identifier: GPL-3.0-or-later
// Exponentially weighted running average with an optional reciprocal mode
// (averaging periods rather than rates) and a count of first inputs to skip.
// One thread at a time; see InputRateSmoother for the shared measured rate.
#pragma once

#include <cstdint>

struct WeightedAverage {
    bool reciprocal = false;  // average 1/x
    double decay = 1.0;       // applied to both sums before each update
    double weight = 0.0;      // weight of each new input
    double weightSum = 0.0;
    double valueSum = 0.0;
    int32_t skipCount = 0;  // inputs still to be ignored

    void add(double x) noexcept {
        if (skipCount > 0) {
            --skipCount;
            return;
        }
        if (reciprocal) {
            if (x == 0.0) return;
            x = 1.0 / x;
        }
        weightSum = weightSum * decay + weight;
        valueSum = valueSum * decay + x * weight;
    }

    double value() const noexcept { return valueOf(reciprocal, weightSum, valueSum); }

    static double valueOf(bool reciprocal, double weightSum, double valueSum) noexcept {
        if (!(weightSum > 0.0)) return 0.0;
        if (!reciprocal) return valueSum / weightSum;
        return valueSum == 0.0 ? 0.0 : weightSum / valueSum;
    }
};
