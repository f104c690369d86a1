// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DisplayRaster.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "web/content/DisplayMath.h"

namespace web {

void DisplayRaster::setUp() noexcept {
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const float fy = float(r) * 0.125f;
            const float fx = float(c) * 0.125f;
            const float w[4] = {(1.0f - fy) * (1.0f - fx), (1.0f - fy) * fx, (1.0f - fx) * fy, fx * fy};
            const float largest = std::max(std::max(w[0], w[1]), std::max(w[2], w[3]));
            const float scale = 224.0f / std::pow(largest, 0.75f);
            for (int i = 0; i < 4; ++i)
                subpixelWeights[r][c][i] = uint8_t(std::min(207, integerPart(w[i] * scale)) / 64);
        }
    }
    for (int level = 0; level < kLevels; ++level) {
        std::fill_n(rasterMin[level], kColumns, kEmptyMin);
        std::fill_n(rasterMax[level], kColumns, kEmptyMax);
    }
}

void DisplayRaster::clearRasterColumns(int count) noexcept {
    const int n = std::clamp(count, 0, kColumns);
    for (int level = 1; level < kLevels; ++level) {
        std::fill_n(rasterMin[level], n, kEmptyMin);
        std::fill_n(rasterMax[level], n, kEmptyMax);
    }
}

void DisplayRaster::plotStrayPoint(float x, float y) noexcept {
    assert(x >= 0.0f && y >= 0.0f && x < float(kColumns - 1));
    const int column = std::clamp(integerPart(x), 0, kColumns - 2);
    const int row = std::clamp(integerPart(y), 0, INT32_MAX - 1);
    plotCell(column, row, integerPart((x - float(column)) * 8.0f), integerPart((y - float(row)) * 8.0f));
}

void DisplayRaster::exportRasterColumn(int column, bool limitToWord, uint16_t words[6]) const noexcept {
    int32_t lo1 = rasterMin[1][column], lo2 = rasterMin[2][column], lo3 = rasterMin[3][column];
    int32_t hi1 = rasterMax[1][column], hi2 = rasterMax[2][column], hi3 = rasterMax[3][column];
    if (limitToWord) {
        for (int32_t* v : {&lo1, &lo2, &lo3, &hi1, &hi2, &hi3}) *v = std::clamp(*v, 0, kWordLimit);
    }
    // Inner levels are filled from the outer ones and back.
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

}  // namespace web
