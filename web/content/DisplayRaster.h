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
    // Inline: a long view plots millions of points per render.
    void plotRasterPoint(float x, float y) noexcept {
        if (x >= 0.0f && x < float(kColumns - 1) && y >= 0.0f && y < 1.0e9f) {
            const int column = static_cast<int>(x);
            const int row = static_cast<int>(y);
            // The fractions are exact, so the eighths are 0..7.
            plotCell(column, row, static_cast<int>((x - float(column)) * 8.0f),
                     static_cast<int>((y - float(row)) * 8.0f));
        } else {
            plotStrayPoint(x, y);
        }
    }
    // The six row words of a column: the tops of levels 1, 2, 3 and the
    // exclusive bottoms of levels 3, 2, 1, empty inner levels filled from the
    // outer ones. limitToWord first limits the six values to 0..32767.
    void exportRasterColumn(int column, bool limitToWord, uint16_t words[6]) const noexcept;

    // Plots points like plotRasterPoint, gathering a run of points that share
    // column and eighths into one update of its top and bottom rows (the same
    // result: only minima and maxima count). flush() before the raster is read.
    class Pen {
    public:
        explicit Pen(DisplayRaster& raster) noexcept : raster_(raster) {}
        ~Pen() { flush(); }
        void plot(float x, float y) noexcept {
            if (!(x >= 0.0f && x < float(kColumns - 1) && y >= 0.0f && y < 1.0e9f)) {
                flush();
                raster_.plotRasterPoint(x, y);
                return;
            }
            const int column = static_cast<int>(x);
            const int row = static_cast<int>(y);
            const int key = column * 64 + static_cast<int>((x - float(column)) * 8.0f) * 8 +
                            static_cast<int>((y - float(row)) * 8.0f);
            if (key == key_) {
                low_ = row < low_ ? row : low_;
                high_ = row > high_ ? row : high_;
                return;
            }
            flush();
            key_ = key;
            low_ = high_ = row;
        }
        void flush() noexcept {
            if (key_ < 0) return;
            const int column = key_ / 64;
            raster_.plotCell(column, low_, (key_ / 8) & 7, key_ & 7);
            if (high_ != low_) raster_.plotCell(column, high_, (key_ / 8) & 7, key_ & 7);
            key_ = -1;
        }

    private:
        DisplayRaster& raster_;
        int key_ = -1;
        int32_t low_ = 0, high_ = 0;
    };

private:
    void plotCell(int column, int row, int columnEighth, int rowEighth) noexcept {
        const uint8_t* levels = subpixelWeights[rowEighth & 7][columnEighth & 7];
        update(levels[0], column, row);
        update(levels[1], column + 1, row);
        update(levels[2], column, row + 1);
        update(levels[3], column + 1, row + 1);
    }
    void update(int level, int column, int32_t row) noexcept {
        int32_t& low = rasterMin[level][column];
        int32_t& high = rasterMax[level][column];
        low = row < low ? row : low;
        high = row > high ? row : high;
    }
    // A point outside the raster (or not a number): asserted in debug builds,
    // kept inside in release builds.
    void plotStrayPoint(float x, float y) noexcept;
};

}  // namespace web
