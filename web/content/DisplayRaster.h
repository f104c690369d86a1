// SPDX-License-Identifier: GPL-3.0-or-later
// The column raster that the scope and the MPX spectrum are drawn into: per
// column the top and bottom rows reached at three intensity levels, with
// anti-aliasing from a fixed table of sub-pixel weights. One per server; a
// render fills it and the record writer exports it straight away.
#pragma once

#include <bit>
#include <cmath>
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

    // Plots points as plotRasterPoint does, gathering per column the top
    // and bottom row of each column eighth and row eighth (the same result: only minima and
    // maxima count), and steps a long line of unit row steps run by run
    // rather than point by point, following its float sums exactly.
    // flush() before the raster is read.
    class Tracer {
    public:
        explicit Tracer(DisplayRaster& raster) noexcept : raster_(raster) {
            for (int32_t& top : top_) top = INT32_MAX;
        }
        ~Tracer() { flush(); }
        void plot(float x, float y) noexcept {
            if (!(x >= 0.0f && x < float(kColumns - 1) && y >= 0.0f && y < 1.0e9f)) {
                raster_.plotRasterPoint(x, y);
                return;
            }
            const int column = static_cast<int>(x);
            const int row = static_cast<int>(y);
            gather(column * 8 + static_cast<int>((x - float(column)) * 8.0f),
                   static_cast<int>((y - float(row)) * 8.0f), row, row);
        }
        // The count points of a line from (x, y): x += dx, y += dy, plot, count times.
        void line(float x, float y, float dx, float dy, int32_t count) noexcept {
            // Most lines of a long view: unit row steps, whose sums are exact
            // within one binade of the row (the rows run one by one in one row
            // eighth), and columns within one binade of x, where every sum adds
            // the same step rounded to the binade's unit (the column eighths
            // change at points found by division).
            if ((dy == 1.0f || dy == -1.0f) && x >= 1.0f && x < 4000.0f && dx >= 0.0f && count > 0 &&
                count <= 65536 && y >= 0.0f && y < 1048576.0f && (dy > 0.0f || float(count) <= y)) {
                const float first = y + dy;
                const float last = first + dy * float(count - 1);
                const uint32_t bits = std::bit_cast<uint32_t>(x);
                const double unit = double(std::bit_cast<float>(bits & 0x7f800000u)) * 0x1p-23;
                const double top = double(std::bit_cast<float>((bits & 0x7f800000u) + 0x00800000u));
                const double step = double((x + dx) - x);  // dx rounded to the unit
                const double reach = double(x) + step * double(count);
                if ((dy < 0.0f || (std::bit_cast<uint32_t>(first) >> 23) == (std::bit_cast<uint32_t>(last) >> 23)) &&
                    reach < top && std::fabs(double(dx) - step) != 0.5 * unit) {
                    const int32_t row = static_cast<int32_t>(first);
                    const int rowEighth = static_cast<int>((first - float(row)) * 8.0f);
                    const int32_t direction = dy > 0.0f ? 1 : -1;
                    int32_t key = eighthsOf(x);
                    const int32_t lastKey = eighthsOf(float(reach));
                    int32_t from = 1;  // point 1 is the first of the line
                    while (key < lastKey) {
                        // The first point at or past the next column eighth.
                        const int32_t next = int32_t(std::ceil((double(key + 1) * 0.125 - double(x)) / step));
                        if (next > from) gatherRows(key, rowEighth, row, direction, from - 1, next - 2);
                        from = next;
                        key = eighthsOf(float(double(x) + step * double(next)));
                    }
                    gatherRows(key, rowEighth, row, direction, from - 1, count - 1);
                    return;
                }
            }
            lineInRuns(x, y, dx, dy, count);
        }
        void flush() noexcept;

    private:
        static int32_t eighthsOf(float x) noexcept {
            const int column = static_cast<int>(x);
            return column * 8 + static_cast<int>((x - float(column)) * 8.0f);
        }
        void lineInRuns(float x, float y, float dx, float dy, int32_t count) noexcept;
        // Points from..to of a line whose point j is on row row + direction * j.
        void gatherRows(int32_t columnKey, int rowEighth, int32_t row, int32_t direction, int32_t from, int32_t to) noexcept {
            const int32_t a = row + direction * from, b = row + direction * to;
            gather(columnKey, rowEighth, a < b ? a : b, a < b ? b : a);
        }
        void gather(int32_t columnKey, int rowEighth, int32_t top, int32_t bottom) noexcept {
            const int32_t column = columnKey >> 3;
            if (column != column_) {
                flush();
                column_ = column;
            }
            const int cell = (columnKey & 7) * 8 + rowEighth;
            cells_ |= uint64_t(1) << cell;
            top_[cell] = top < top_[cell] ? top : top_[cell];
            bottom_[cell] = bottom > bottom_[cell] ? bottom : bottom_[cell];
        }

        DisplayRaster& raster_;
        int32_t column_ = -1;
        uint64_t cells_ = 0;  // bit column eighth * 8 + row eighth: top_ and bottom_ hold rows
        // Cells not in cells_ hold the empty values: top INT32_MAX, bottom 0.
        int32_t top_[64];
        int32_t bottom_[64] = {};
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
