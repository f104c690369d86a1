// SPDX-License-Identifier: GPL-3.0-or-later
// Reference implementation of the scope trace for the tests: the straight
// point-by-point drawing into a column raster (every point of every line
// segment plotted, each with its four anti-aliased corners), kept apart from
// the product's drawing so that the fast path can be compared with it word
// for word. Slow on purpose; not for the product.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

inline int32_t integerPart(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

struct ReferenceRaster {
    static constexpr int kColumns = 4096;
    static constexpr int kLevels = 4;
    static constexpr int32_t kEmptyMin = 9999;
    static constexpr int32_t kEmptyMax = 0;
    static constexpr int32_t kWordLimit = 32767;

    uint8_t subpixelWeights[8][8][4];
    std::vector<int32_t> rasterMin = std::vector<int32_t>(kLevels * kColumns, kEmptyMin);
    std::vector<int32_t> rasterMax = std::vector<int32_t>(kLevels * kColumns, kEmptyMax);

    // A corner's level is the largest k in 0..3 with w / L^(3/4) >= 64k / 224,
    // w the corner's bilinear share and L the largest of the four. In whole
    // numbers, with w = p/64 and L = q/64 (p, q products of two eighths) and
    // both sides raised to the fourth power: 7^4 p^4 >= 2^10 k^4 q^3. No
    // rounding, no pow, and no line of the product's floating-point form.
    static uint8_t cornerLevel(int64_t p, int64_t q) {
        uint8_t level = 0;
        for (int64_t k = 1; k <= 3; ++k)
            if (2401 * p * p * p * p >= 1024 * k * k * k * k * q * q * q) level = uint8_t(k);
        return level;
    }

    ReferenceRaster() {
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c) {
                const int64_t shares[4] = {(8 - r) * (8 - c), (8 - r) * c, (8 - c) * r, c * r};
                const int64_t largest = *std::max_element(shares, shares + 4);
                for (int i = 0; i < 4; ++i) subpixelWeights[r][c][i] = cornerLevel(shares[i], largest);
            }
        }
    }
    int32_t& low(int level, int column) { return rasterMin[size_t(level * kColumns + column)]; }
    int32_t& high(int level, int column) { return rasterMax[size_t(level * kColumns + column)]; }

    void plotPoint(float x, float y) {
        int column, row, columnEighth, rowEighth;
        if (x >= 0.0f && x < float(kColumns - 1) && y >= 0.0f && y < 1.0e9f) {
            column = static_cast<int>(x);
            row = static_cast<int>(y);
            columnEighth = static_cast<int>((x - float(column)) * 8.0f);
            rowEighth = static_cast<int>((y - float(row)) * 8.0f);
        } else {
            column = std::clamp(integerPart(x), 0, kColumns - 2);
            row = std::clamp(integerPart(y), 0, INT32_MAX - 1);
            columnEighth = integerPart((x - float(column)) * 8.0f);
            rowEighth = integerPart((y - float(row)) * 8.0f);
        }
        const uint8_t* levels = subpixelWeights[rowEighth & 7][columnEighth & 7];
        update(levels[0], column, row);
        update(levels[1], column + 1, row);
        update(levels[2], column, row + 1);
        update(levels[3], column + 1, row + 1);
    }
    void update(int level, int column, int32_t row) {
        low(level, column) = std::min(low(level, column), row);
        high(level, column) = std::max(high(level, column), row);
    }

    // The six row words of a column, as the scope record sends them.
    void exportColumn(int column, uint16_t words[6]) {
        int32_t lo1 = low(1, column), lo2 = low(2, column), lo3 = low(3, column);
        int32_t hi1 = high(1, column), hi2 = high(2, column), hi3 = high(3, column);
        for (int32_t* v : {&lo1, &lo2, &lo3, &hi1, &hi2, &hi3}) *v = std::clamp(*v, 0, kWordLimit);
        int32_t a = lo2 == kEmptyMin ? lo1 : lo2;
        int32_t b = lo3 == kEmptyMin ? a : lo3;
        int32_t t = hi3 == kEmptyMax ? b : hi3;
        const int32_t e = hi2 != 0 ? hi2 : t != 0 ? t : hi1;
        const int32_t f = hi1 == 0 ? e : hi1;
        if (t == 0) t = e;
        if (b == 0) b = t;
        if (a == 0) a = b;
        const int32_t g = lo1 == 0 ? a : lo1;
        const int32_t values[6] = {g, a, b, t + 1, e + 1, f + 1};
        for (int i = 0; i < 6; ++i) words[i] = uint16_t(values[i]);
    }
};

struct ReferenceTrace {
    int32_t scroll = 0;
    int32_t firstColumn = 0;
    std::vector<uint16_t> columnWords;  // six per column, from firstColumn to width - 1
};

// The scope trace of samples[0 .. n - 1] (keep: the first sample that is new)
// on a width x height canvas, every interpolated point plotted one by one.
inline ReferenceTrace referenceScopeTrace(const float* samples, int width, int height, int32_t n, int32_t keep) {
    ReferenceRaster raster;
    ReferenceTrace trace;
    const int margin = height / 7;
    const int band = height - 2 * margin;
    const float yScale = float(band - 1) / 65536.0f;
    const float mid = float(margin + (band - 1) / 2);
    const float pps = float(width - 1) / float(std::max(1, n));
    const float lowest = float(std::max(0, height - 2));
    const float centre = float(height / 2);
    trace.scroll = width - (integerPart(float(keep) * pps + 0.5f) + 4);
    trace.firstColumn = int32_t((int64_t(width - 1) * keep + n - 1) / n);

    auto rowOf = [&](float sample) {
        const float y = mid - sample * yScale;
        return y > -400000.0f && y < 400000.0f ? std::clamp(y, 0.0f, lowest) : centre;
    };
    const int32_t start = std::max(0, keep - 1);
    float x0 = float(start) * pps;
    float y0 = rowOf(samples[start]);
    for (int32_t i = keep; i < n; ++i) {
        const float x = float(i) * pps;
        const float y = rowOf(samples[i]);
        if (i > 0) {
            const float steps = std::max(pps, std::fabs(y - y0));
            if (steps > 1.0f) {
                const float dx = pps / steps;
                const float dy = (y - y0) / steps;
                float xi = x0, yi = y0;
                for (int32_t j = integerPart(steps); j > 0; --j) {
                    xi += dx;
                    yi += dy;
                    raster.plotPoint(xi, yi);
                }
            }
        }
        raster.plotPoint(x, y);
        x0 = x;
        y0 = y;
    }
    uint16_t words[6];
    for (int c = std::max(0, trace.firstColumn); c < width; ++c) {
        raster.exportColumn(c, words);
        trace.columnWords.insert(trace.columnWords.end(), words, words + 6);
    }
    return trace;
}

}  // namespace reference
