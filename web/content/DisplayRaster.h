// SPDX-License-Identifier: GPL-3.0-or-later
// The column raster that the scope and the MPX spectrum are drawn into: per
// column the top and bottom rows reached at three intensity levels, with
// anti-aliasing from a fixed table of sub-pixel weights. One per server; a
// render fills it and its columns are exported straight away.
#pragma once

#include <algorithm>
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
    // The sub-pixel cells (column eighth * 8 + row eighth) grouped by the
    // levels they give their four corners: a trace gathers rows per group.
    uint8_t cellGroup[64];
    uint8_t groupLevels[64][4];
    // Per cell group and level, what a group's top (lows) or bottom (highs)
    // row gives that level of this column and the next: lowHere, highHere,
    // lowNext, highNext. 0 or 1 is the row offset of its corner; +-kFar,
    // beyond every row a trace gathers, a level the group gives no corner.
    static constexpr int32_t kFar = int32_t(1) << 30;
    alignas(16) int32_t groupOffsets[64][4][kLevels];
    int32_t rasterMin[kLevels][kColumns];
    int32_t rasterMax[kLevels][kColumns];
    // A dense trace's levels as it gathers them, per column its four levels
    // (rows as floats; far out when none): kept at that between traces.
    alignas(32) float denseLows[kColumns + 1][kLevels];
    alignas(32) float denseHighs[kColumns + 1][kLevels];
    static constexpr float kDenseNone = 1.0e38f;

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
    // exportRasterColumn for columns first .. end - 1: column c's six words
    // at words + stride * (c - first).
    void exportRasterColumns(int first, int end, bool limitToWord, uint16_t* words, int stride = 6) const noexcept;

    // Plots points as plotRasterPoint does, gathering per column the top and
    // bottom row of each column eighth and row eighth (the same result: only
    // minima and maxima count), and steps a long line of unit row steps run
    // by run rather than point by point, following its float sums exactly.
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
            plotInside(x, y);
        }
        // plot for 0 <= x < kColumns - 1 and 0 <= y < 1e9.
        [[gnu::always_inline]] void plotInside(float x, float y) noexcept {
            const int column = static_cast<int>(x);
            const int row = static_cast<int>(y);
            gather(column * 8 + static_cast<int>((x - float(column)) * 8.0f),
                   static_cast<int>((y - float(row)) * 8.0f), row, row);
        }
        // plotInside for y < 2^27: 8x and 8y are exact, and so are x and y
        // less their integer parts, so the integer parts of 8x and 8y give
        // the column and row with their eighths.
        [[gnu::always_inline]] void plotNear(float x, float y) noexcept {
            const int32_t rows = static_cast<int32_t>(y * 8.0f);
            gather(static_cast<int32_t>(x * 8.0f), rows & 7, rows >> 3, rows >> 3);
        }
        // The count points of a line from (x, y): x += dx, y += dy, plot, count times.
        void line(float x, float y, float dx, float dy, int32_t count) noexcept {
            // Most lines of a long view: unit row steps, whose sums are exact
            // within one binade of the row, so the rows run one by one in one
            // row eighth. Each column sum is off the exact one by at most
            // 2^-13 below column 4096: most lines stay in one column eighth.
            if ((dy == 1.0f || dy == -1.0f) && x >= 0.0f && x < 4000.0f && dx >= 0.0f && count > 0 &&
                count <= 65536 && y >= 0.0f && y < 1048576.0f && (dy > 0.0f || float(count) <= y)) {
                const float first = y + dy;
                const float last = first + dy * float(count - 1);
                if (dy < 0.0f || (std::bit_cast<uint32_t>(first) >> 23) == (std::bit_cast<uint32_t>(last) >> 23)) {
                    const int32_t row = static_cast<int32_t>(first);
                    const int rowEighth = static_cast<int>((first - float(row)) * 8.0f);
                    const int32_t direction = dy > 0.0f ? 1 : -1;
                    const int32_t key = eighthsOf(x);
                    if (double(x) + (double(dx) + 0x1p-13) * double(count) < double(key + 1) * 0.125) {
                        gatherRows(key, rowEighth, row, direction, 0, count - 1);
                        return;
                    }
                    if (x >= 1.0f && lineAcrossEighths(x, dx, count, key, row, rowEighth, direction)) return;
                }
            }
            lineInRuns(x, y, dx, dy, count);
        }
        // The line from (x, y) to a point rise rows away and pps (below one
        // column) columns on, as a trace joins its samples when |rise| > 1:
        // the points of line(x, y, pps / |rise|, +-1, count), count = |rise|
        // truncated, perPps = 1 / pps. As a trace's samples give them:
        // 0 <= x < 2047, 0 <= y < 2^20 and the points between y and y + rise.
        // Below a column eighth per sample the points fall into x's column
        // eighth and at most the next one; where the float sums leave no
        // doubt which point is the first in the next, two runs.
        // withStart: (x, y) is plotted too, as a trace's sample before the line.
        void steepLine(float x, float y, float pps, double perPps, float rise, int32_t count,
                       bool withStart = false) noexcept {
            const float dy = rise > 0.0f ? 1.0f : -1.0f;
            if (count <= 3) {
                // A few points as they come: the row sums are exact, the columns below x + 1.
                const float dx = pps / std::fabs(rise);
                // Points in one cell group of one column go in as one.
                if (!withStart) {
                    if (count <= 0) return;
                    x += dx;
                    y += dy;
                    --count;
                }
                int32_t key = static_cast<int32_t>(x * 8.0f), rows = static_cast<int32_t>(y * 8.0f);
                int32_t top = rows >> 3, bottom = top;
                for (int32_t j = count; j > 0; --j) {
                    x += dx;
                    y += dy;
                    const int32_t nextKey = static_cast<int32_t>(x * 8.0f), nextRows = static_cast<int32_t>(y * 8.0f);
                    if (nextKey != key || ((nextRows ^ rows) & 7) != 0) {
                        gather(key, rows & 7, top, bottom);
                        key = nextKey;
                        top = bottom = nextRows >> 3;
                    }
                    rows = nextRows;
                    top = std::min(top, rows >> 3);
                    bottom = std::max(bottom, rows >> 3);
                }
                gather(key, rows & 7, top, bottom);
                return;
            }
            if (withStart) plotNear(x, y);
            if (pps < 0.125f) {
                const float first = y + dy;
                const float last = first + dy * float(count - 1);
                const int32_t key = eighthsOf(x);
                // Times |rise|: point j lies within j * (pps (1 +- 2^-23) +- 2^-14 |rise|) of x, as
                // pps / |rise| rounds by 2^-24 and each sum by half a unit, 2^-14 below column 2048.
                const double r = std::fabs(double(rise));
                const double behind = (double(x) - double(key + 1) * 0.125) * r;  // below 0
                const double slow = double(pps) * (1.0 - 0x1p-23) - 0x1p-14 * r;
                const double fast = double(pps) * (1.0 + 0x1p-23) + 0x1p-14 * r;
                const int32_t cross = std::clamp(static_cast<int32_t>(-behind * perPps) + 1, 1, count + 1);
                const bool sure = (cross > count || behind + double(cross) * slow >= 1e-6) &&
                                  (cross < 2 || behind + double(cross - 1) * fast < -1e-6) &&
                                  behind - 0.125 * r + double(count) * fast < -1e-6;
                if (sure && (dy < 0.0f || (std::bit_cast<uint32_t>(first) >> 23) == (std::bit_cast<uint32_t>(last) >> 23))) {
                    const int32_t row = static_cast<int32_t>(first);
                    const int rowEighth = static_cast<int>((first - float(row)) * 8.0f);
                    const int32_t direction = dy > 0.0f ? 1 : -1;
                    if (cross > 1) gatherRows(key, rowEighth, row, direction, 0, cross - 2);
                    const int32_t tail = cross > count ? count : cross;
                    gatherRows(cross > count ? key : key + 1, rowEighth, row, direction, tail - 1, count - 1);
                    return;
                }
            }
            line(x, y, pps / std::fabs(rise), dy, count);
        }
        void flush() noexcept;

    private:
        static int32_t eighthsOf(float x) noexcept {
            const int column = static_cast<int>(x);
            return column * 8 + static_cast<int>((x - float(column)) * 8.0f);
        }
        void lineInRuns(float x, float y, float dx, float dy, int32_t count) noexcept;
        // A line of unit row steps (point j on row row + direction * j) whose
        // columns may cross eighths: false when x's binade or a tie in its
        // rounding leaves the sums to the point-by-point way.
        bool lineAcrossEighths(float x, float dx, int32_t count, int32_t key, int32_t row, int rowEighth,
                               int32_t direction) noexcept;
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
            const int cell = raster_.cellGroup[(columnKey & 7) * 8 + rowEighth];
            cells_ |= uint64_t(1) << cell;
            top_[cell] = top < top_[cell] ? top : top_[cell];
            bottom_[cell] = bottom > bottom_[cell] ? bottom : bottom_[cell];
        }

        DisplayRaster& raster_;
        int32_t column_ = -1;
        uint64_t cells_ = 0;  // bit: a cell group whose rows top_ and bottom_ hold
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
