// SPDX-License-Identifier: GPL-3.0-or-later
// The column raster that the scope and the MPX spectrum are drawn into: per
// column the top and bottom rows reached at three intensity levels, with
// anti-aliasing from a fixed table of sub-pixel weights. One per server; a
// render fills it and the record writer exports it straight away.
#pragma once

#include <cstdint>

namespace web {

struct DisplayRaster {
    static constexpr int kColumns = 4096;
    static constexpr int kLevels = 4;  // level 0 takes what is discarded
    static constexpr int32_t kEmptyMin = 9999;
    static constexpr int32_t kEmptyMax = 0;
    static constexpr int32_t kWordLimit = 32767;

    // [row eighth][column eighth][corner]: the level a point there gives to the
    // corners (c, r), (c + 1, r), (c, r + 1) and (c + 1, r + 1) of its cell.
    uint8_t subpixelWeights[8][8][4];
    int32_t rasterMin[kLevels][kColumns];
    int32_t rasterMax[kLevels][kColumns];

    DisplayRaster() noexcept { setUp(); }

    // Builds the weight table and empties every level of every column.
    void setUp() noexcept;
    // Empties levels 1 to 3 of columns 0 .. count - 1.
    void clearRasterColumns(int count) noexcept;
    // x and y are pixel coordinates, 0 or more; x below kColumns - 1.
    void plotRasterPoint(float x, float y) noexcept;
    // The six row words of a column: the tops of levels 1, 2, 3 and the
    // exclusive bottoms of levels 3, 2, 1, empty inner levels filled from the
    // outer ones. limitToWord first limits the six values to 0..32767.
    void exportRasterColumn(int column, bool limitToWord, uint16_t words[6]) const noexcept;
};

}  // namespace web
