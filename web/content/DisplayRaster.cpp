// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DisplayRaster.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "web/content/DisplayMath.h"

namespace web {
namespace {

// A float's unbiased exponent and its 24-bit significand; x >= 1 and finite.
struct FloatParts {
    int exponent;
    int64_t significand;
    explicit FloatParts(float x) noexcept {
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        exponent = int((bits >> 23) & 0xff) - 127;
        significand = int64_t((bits & 0x7fffff) | 0x800000);
    }
};

// floor(8x) for 0 <= x < 2^20, as a point's column and column eighth give it.
int32_t eighthsOf(float x) noexcept {
    const int column = static_cast<int>(x);
    return column * 8 + static_cast<int>((x - float(column)) * 8.0f);
}

// The columns of a line's points: x += step from x, in float. Within a binade
// of x every sum rounds to the same multiple of the binade's unit, so the
// points that share a column eighth come out as one run.
class ColumnSteps {
public:
    ColumnSteps(float x, float step) noexcept : x_(x), step_(step) {}

    // The column eighth (floor(8x)) of the next points and how many of them,
    // 1 to limit, share it.
    int32_t next(int32_t limit, int32_t& key) noexcept {
        if (x_ >= 1.0f) {
            const FloatParts at(x_);
            int64_t units = 0;
            if (unitsPerStep(at.exponent, units)) {
                if (units == 0) {
                    // Each sum rounds back to x.
                    key = eighthsOf(x_);
                    return limit;
                }
                const int64_t room = ((int64_t(1) << 24) - 1 - at.significand) / units;
                if (room > 0) {
                    const int64_t perEighth = int64_t(1) << (20 - at.exponent);
                    const int64_t eighth = (at.significand + units) / perEighth;
                    const int64_t run =
                        std::min({((eighth + 1) * perEighth - 1 - at.significand) / units, room, int64_t(limit)});
                    const int64_t reached = at.significand + run * units;
                    x_ = std::bit_cast<float>((std::bit_cast<uint32_t>(x_) & 0xff800000u) |
                                              uint32_t(reached & 0x7fffff));
                    key = int32_t(eighth);
                    return int32_t(run);
                }
            }
        }
        x_ += step_;
        key = eighthsOf(x_);
        return 1;
    }

private:
    // The step in units of the binade 2^exponent .. 2^(exponent + 1), rounded
    // to nearest; false on a tie (its rounding depends on x) or a huge step.
    bool unitsPerStep(int exponent, int64_t& units) const noexcept {
        const uint32_t bits = std::bit_cast<uint32_t>(step_);
        const int biased = int((bits >> 23) & 0xff);
        if (biased == 0xff) return false;
        if (biased == 0) {
            units = 0;  // zero or subnormal: below half a unit of any x >= 1
            return true;
        }
        const int64_t significand = int64_t((bits & 0x7fffff) | 0x800000);
        const int shift = biased - 127 - exponent;
        if (shift >= 0) {
            if (shift > 16) return false;
            units = significand << shift;
            return true;
        }
        const int right = -shift;
        if (right >= 26) {
            units = 0;
            return true;
        }
        const int64_t rest = significand & ((int64_t(1) << right) - 1);
        const int64_t half = int64_t(1) << (right - 1);
        if (rest == half) return false;
        units = (significand >> right) + (rest > half ? 1 : 0);
        return true;
    }

    float x_;
    const float step_;
};

// The rows of a line's points when each step adds exactly +1 or -1: from a
// row value y >= 1 the sums stay exact up to the next power of two, so the
// points come in runs y, y + 1, ... (or y, y - 1, ... all the way down) that
// share the row eighth.
class RowSteps {
public:
    RowSteps(float y, float step) noexcept : y_(y), step_(step) {}

    // The first of the next points and how many of them, 1 to limit, follow it one row apart.
    int32_t next(int32_t limit, float& first) noexcept {
        first = y_ + step_;
        int64_t run = 1;
        if (step_ < 0.0f) {
            run = limit;
        } else if (first >= 1.0f) {
            const float top = std::ldexp(1.0f, FloatParts(first).exponent + 1);
            run = 1 + int64_t(top - first);
        }
        run = std::min(run, int64_t(limit));
        y_ = first + step_ * float(run - 1);
        return int32_t(run);
    }

private:
    float y_;
    const float step_;
};

}  // namespace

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
    int groups = 0;
    for (int cell = 0; cell < 64; ++cell) {
        const uint8_t* levels = subpixelWeights[cell & 7][cell >> 3];
        int group = 0;
        while (group < groups && !std::equal(levels, levels + 4, groupLevels[group])) ++group;
        if (group == groups) std::copy(levels, levels + 4, groupLevels[groups++]);
        cellGroup[cell] = uint8_t(group);
    }
    for (int group = 0; group < 64; ++group) {
        const uint8_t* levels = groupLevels[group];
        for (int level = 0; level < kLevels; ++level) {
            for (int next = 0; next < 2; ++next) {
                const bool top = levels[next] == level, below = levels[next + 2] == level;
                groupOffsets[group][2 * next][level] = top ? 0 : below ? 1 : kFar;
                groupOffsets[group][2 * next + 1][level] = below ? 1 : top ? 0 : -kFar;
            }
        }
    }
    for (int level = 0; level < kLevels; ++level) {
        std::fill_n(rasterMin[level], kColumns, kEmptyMin);
        std::fill_n(rasterMax[level], kColumns, kEmptyMax);
    }
    std::fill_n(&denseLows[0][0], (kColumns + 1) * kLevels, kDenseNone);
    std::fill_n(&denseHighs[0][0], (kColumns + 1) * kLevels, -kDenseNone);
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

namespace {

// A column's six words from its levels' tops (lo) and bottoms (hi), for one
// column (int32_t) or several side by side (a vector of them): inner levels
// that are empty are filled from the outer ones and back.
template <class V>
void columnWords(V lo1, V lo2, V lo3, V hi1, V hi2, V hi3, bool limitToWord, V (&words)[6]) noexcept {
    const V zero{}, limit = zero + DisplayRaster::kWordLimit;
    if (limitToWord) {
        auto toWord = [&](V v) {
            v = v < zero ? zero : v;
            return v > limit ? limit : v;
        };
        lo1 = toWord(lo1);
        lo2 = toWord(lo2);
        lo3 = toWord(lo3);
        hi1 = toWord(hi1);
        hi2 = toWord(hi2);
        hi3 = toWord(hi3);
    }
    V a = lo2 == DisplayRaster::kEmptyMin ? lo1 : lo2;
    V b = lo3 == DisplayRaster::kEmptyMin ? a : lo3;
    V t = hi3 == DisplayRaster::kEmptyMax ? b : hi3;
    const V e = hi2 != zero ? hi2 : t != zero ? t : hi1;
    const V f = hi1 == zero ? e : hi1;
    t = t == zero ? e : t;
    b = b == zero ? t : b;
    a = a == zero ? b : a;
    const V g = lo1 == zero ? a : lo1;
    const V one = zero + 1;
    words[0] = g;
    words[1] = a;
    words[2] = b;
    words[3] = t + one;
    words[4] = e + one;
    words[5] = f + one;
}

}  // namespace

void DisplayRaster::exportRasterColumn(int column, bool limitToWord, uint16_t words[6]) const noexcept {
    int32_t values[6];
    columnWords(rasterMin[1][column], rasterMin[2][column], rasterMin[3][column], rasterMax[1][column],
                rasterMax[2][column], rasterMax[3][column], limitToWord, values);
    for (int i = 0; i < 6; ++i) words[i] = uint16_t(values[i]);
}

void DisplayRaster::exportRasterColumns(int first, int end, bool limitToWord, uint16_t* words,
                                        int stride) const noexcept {
    using I4 = int32_t __attribute__((vector_size(16)));
    auto load = [](const int32_t* from) {
        I4 v;
        std::memcpy(&v, from, sizeof v);
        return v;
    };
    int c = first;
    // Four columns side by side.
    for (; c + 4 <= end; c += 4) {
        I4 values[6];
        columnWords(load(rasterMin[1] + c), load(rasterMin[2] + c), load(rasterMin[3] + c), load(rasterMax[1] + c),
                    load(rasterMax[2] + c), load(rasterMax[3] + c), limitToWord, values);
        int32_t lanes[6][4];
        std::memcpy(lanes, values, sizeof lanes);
        for (int i = 0; i < 4; ++i) {
            uint16_t* out = words + stride * (c - first + i);
            for (int w = 0; w < 6; ++w) out[w] = uint16_t(lanes[w][i]);
        }
    }
    for (; c < end; ++c) exportRasterColumn(c, limitToWord, words + stride * (c - first));
}

}  // namespace web

namespace web {

void DisplayRaster::Tracer::flush() noexcept {
    if (column_ < 0) return;
    // The column's cell groups give levels to this column (corners 0 and 2)
    // and the next (1 and 3): gathered per level first, four levels side by
    // side (level 0 is never read), then one update of each. Every row a
    // trace gathers is below 10^9 and kFar - 1, so a level no group reached
    // stays at kFar or more (lows) or below 0 (highs), and nothing overflows.
    using Lanes = int32_t __attribute__((vector_size(16)));
    Lanes lowHere = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, lowNext = lowHere;
    Lanes highHere = {-1, -1, -1, -1}, highNext = highHere;
    for (uint64_t left = cells_; left != 0; left &= left - 1) {
        const int cell = std::countr_zero(left);
        Lanes offsets[4];
        std::memcpy(offsets, raster_.groupOffsets[cell], sizeof offsets);
        const Lanes top = Lanes{} + top_[cell], bottom = Lanes{} + bottom_[cell];
        const Lanes a = top + offsets[0], b = bottom + offsets[1], c = top + offsets[2], d = bottom + offsets[3];
        lowHere = a < lowHere ? a : lowHere;
        highHere = b > highHere ? b : highHere;
        lowNext = c < lowNext ? c : lowNext;
        highNext = d > highNext ? d : highNext;
        top_[cell] = INT32_MAX;
        bottom_[cell] = 0;
    }
    for (int level = 1; level < kLevels; ++level) {
        int32_t* lows = raster_.rasterMin[level] + column_;
        int32_t* highs = raster_.rasterMax[level] + column_;
        lows[0] = std::min(lows[0], lowHere[level] >= kFar ? INT32_MAX : lowHere[level]);
        highs[0] = std::max(highs[0], highHere[level]);
        lows[1] = std::min(lows[1], lowNext[level] >= kFar ? INT32_MAX : lowNext[level]);
        highs[1] = std::max(highs[1], highNext[level]);
    }
    cells_ = 0;
    column_ = -1;
}

bool DisplayRaster::Tracer::lineAcrossEighths(float x, float dx, int32_t count, int32_t key, int32_t row,
                                              int rowEighth, int32_t direction) noexcept {
    // Within x's binade every sum adds dx rounded to the binade's unit.
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const double unit = double(std::bit_cast<float>(bits & 0x7f800000u)) * 0x1p-23;
    const double top = double(std::bit_cast<float>((bits & 0x7f800000u) + 0x00800000u));
    const double step = double((x + dx) - x);
    const double reach = double(x) + step * double(count);
    if (reach >= top || std::fabs(double(dx) - step) == 0.5 * unit) return false;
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
    return true;
}

void DisplayRaster::Tracer::lineInRuns(float x, float y, float dx, float dy, int32_t count) noexcept {
    // Run by run only where every point is inside and every row sum exact:
    // unit row steps from y >= 0, never below row 0, columns far inside.
    const bool unitRows = dy == 1.0f || dy == -1.0f;
    const bool inside = x >= 0.0f && dx >= 0.0f && count <= 65536 && y >= 0.0f && y < 1048576.0f &&
                        double(x) + double(dx) * double(count) + 16.0 < double(kColumns - 1) &&
                        (dy > 0.0f || float(count) <= y);
    if (!unitRows || !inside || count <= 3) {
        for (int32_t j = count; j > 0; --j) {
            x += dx;
            y += dy;
            plot(x, y);
        }
        return;
    }
    const int32_t direction = dy > 0.0f ? 1 : -1;
    ColumnSteps columns(x, dx);
    RowSteps rows(y, dy);
    int32_t columnKey = 0, columnLeft = 0;
    int32_t rowLeft = 0, runRow = 0, rowEighth = 0, rowsDone = 0;
    for (int32_t done = 0; done < count;) {
        if (columnLeft == 0) columnLeft = columns.next(count - done, columnKey);
        if (rowLeft == 0) {
            float runFirst = 0.0f;
            rowLeft = rows.next(count - done, runFirst);
            runRow = static_cast<int32_t>(runFirst);
            rowEighth = static_cast<int>((runFirst - float(runRow)) * 8.0f);
            rowsDone = 0;
        }
        const int32_t take = std::min(columnLeft, rowLeft);
        const int32_t a = runRow + direction * rowsDone;
        const int32_t b = runRow + direction * (rowsDone + take - 1);
        gather(columnKey, rowEighth, std::min(a, b), std::max(a, b));
        columnLeft -= take;
        rowLeft -= take;
        rowsDone += take;
        done += take;
    }
}

}  // namespace web
