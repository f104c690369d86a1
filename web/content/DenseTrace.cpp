// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DenseTrace.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace web {
namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

constexpr int kLanes = 4;
constexpr int32_t kChunk = 256;  // samples per pass: their runs stay in the first-level cache

F4 asFloats(I4 v) noexcept { return std::bit_cast<F4>(v); }
I4 asInts(F4 v) noexcept { return std::bit_cast<I4>(v); }
I4 biasedExponent(F4 v) noexcept { return asInts(v) >> 23; }

// The runs of one column are gathered straight into its levels and the next
// column's (lanes are levels): per cell the row offsets its corners give each
// level, a level a cell does not reach pushed out of sight.
struct CellOffsets {
    alignas(16) F4 offsets[64][4];  // lowHere, highHere, lowNext, highNext

    explicit CellOffsets(const DisplayRaster& raster) noexcept {
        for (int cell = 0; cell < 64; ++cell) {
            const auto& groupOffsets = raster.groupOffsets[raster.cellGroup[cell]];
            for (int part = 0; part < 4; ++part)
                for (int level = 0; level < DisplayRaster::kLevels; ++level)
                    offsets[cell][part][level] = float(groupOffsets[part][level]);
        }
    }
};

constexpr float kNoLow = 1.0e38f;

// One column's levels into the raster: a level no run reached stays at 2^30
// or more (lows) or below 0 (highs).
[[gnu::noinline]] void storeColumn(DisplayRaster& raster, int32_t column, F4 lowHere, F4 highHere, F4 lowNext,
                                   F4 highNext) noexcept {
    if (column < 0) return;
    constexpr float kNone = float(DisplayRaster::kFar / 2);
    for (int level = 1; level < DisplayRaster::kLevels; ++level) {
        int32_t* lows = raster.rasterMin[level] + column;
        int32_t* highs = raster.rasterMax[level] + column;
        if (lowHere[level] < kNone) lows[0] = std::min(lows[0], int32_t(lowHere[level]));
        if (highHere[level] >= 0.0f) highs[0] = std::max(highs[0], int32_t(highHere[level]));
        if (lowNext[level] < kNone) lows[1] = std::min(lows[1], int32_t(lowNext[level]));
        if (highNext[level] >= 0.0f) highs[1] = std::max(highs[1], int32_t(highNext[level]));
    }
}

// The most points a line may have for its sums to stay within the column
// eighth after the one it starts in: each sum of x may be off by half a unit
// of the largest column, and the whole line spans pps.
int32_t longestLine(const TraceCanvas& canvas) noexcept {
    const double unit = 2.0 * double(std::nextafter(float(canvas.width), INFINITY) - float(canvas.width));
    const double room = 0.125 - double(canvas.pps) * (1.0 + 0x1p-20);
    return room > 0.0 ? int32_t(std::min(room / (0.5 * unit), 1.0e6)) : 0;
}

}  // namespace

int32_t denseTraceStart(const TraceCanvas& canvas, int32_t keep) noexcept {
    if (!(canvas.pps > 0.0f) || longestLine(canvas) < 1 || !(canvas.lowest < 0x1p20f)) return INT32_MAX;
    // The line from sample i - 1 starts at a plotted sample (keep or later)
    // and at column 1 or later, where a column's sums keep to one binade.
    int32_t from = std::max<int32_t>(keep + 1, int32_t(std::min(1.0 / double(canvas.pps), 1.0e9)) - 2);
    while (float(from - 1) * canvas.pps < 1.0f) ++from;
    return from;
}

void traceDenseSamples(DisplayRaster& raster, DisplayRaster::Tracer& tracer, const TraceCanvas& canvas,
                       const float* samples, int32_t from, int32_t n) noexcept {
    if (from >= n) return;
    const CellOffsets cells(raster);
    F4 lowHere = F4{} + kNoLow, highHere = F4{} - kNoLow, lowNext = lowHere, highNext = highHere;
    int32_t column = -1;
    const float pps = canvas.pps;
    const double perPps = 1.0 / double(pps);
    const F4 longest = F4{} + float(longestLine(canvas));
    const I4 sevens = I4{} + 7;
    const F4 mid = F4{} + canvas.mid, yScale = F4{} + canvas.yScale, lowest = F4{} + canvas.lowest,
             centre = F4{} + canvas.centre;

    auto fold = [&](int32_t runColumn, int32_t cell, float runTop, float runBottom) __attribute__((always_inline)) {
        if (runColumn != column) {
            storeColumn(raster, column, lowHere, highHere, lowNext, highNext);
            lowHere = lowNext = F4{} + kNoLow;
            highHere = highNext = F4{} - kNoLow;
            column = runColumn;
        }
        const F4* offsets = cells.offsets[cell];
        const F4 top = F4{} + runTop, bottom = F4{} + runBottom;
        const F4 a = top + offsets[0], b = bottom + offsets[1], c = top + offsets[2], d = bottom + offsets[3];
        lowHere = a < lowHere ? a : lowHere;
        highHere = b > highHere ? b : highHere;
        lowNext = c < lowNext ? c : lowNext;
        highNext = d > highNext ? d : highNext;
    };
    alignas(16) float rows[kChunk + kLanes];
    for (int32_t base = from; base < n; base += kChunk) {
        // rows[k]: sample base - 1 + k; lines k - 1 to k for k = 1 .. count.
        const int32_t count = std::min(kChunk, n - base);
        int32_t k = 0;
        for (; k + kLanes <= count + 1; k += kLanes) {
            F4 sample;
            std::memcpy(&sample, samples + base - 1 + k, sizeof sample);
            const F4 y = mid - sample * yScale;
            const F4 inside = y < 0.0f ? F4{} : y > lowest ? lowest : y;
            const F4 row = (y > -400000.0f) & (y < 400000.0f) ? inside : centre;
            std::memcpy(rows + k, &row, sizeof row);
        }
        for (; k <= count; ++k) rows[k] = traceRowOf(canvas, samples[base - 1 + k]);

        for (k = 0; k + kLanes <= count; k += kLanes) {
            F4 y0, y1;
            std::memcpy(&y0, rows + k, sizeof y0);
            std::memcpy(&y1, rows + k + 1, sizeof y1);
            const float first = float(base - 1 + k);
            const F4 x0 = (F4{first, first + 1.0f, first + 2.0f, first + 3.0f}) * pps;
            const I4 key = __builtin_convertvector(x0 * 8.0f, I4);
            const I4 rowEighths = __builtin_convertvector(y0 * 8.0f, I4);
            const F4 row0 = __builtin_convertvector(rowEighths >> 3, F4);

            // The line: |rise| > 1 gives points j = 1 .. truncated |rise|, each
            // one row on (exactly +-1 a step) and pps / |rise| columns on.
            const F4 rise = y1 - y0;
            const F4 size = asFloats(asInts(rise) & 0x7fffffff);
            const I4 line = size > 1.0f;
            const F4 points = asFloats(line & asInts(__builtin_convertvector(__builtin_convertvector(size, I4), F4)));
            const F4 direction = asFloats((asInts(rise) & int32_t(0x80000000)) | asInts(F4{} + 1.0f));

            // Rows: downwards every sum is exact. Upwards a sum rounds at most
            // once per binade it enters, together less than two units of the
            // last one: within that of the row eighth's ends it may leave it.
            const F4 last = y0 + points;
            const I4 lastExponent = biasedExponent(last);
            const F4 slack = asFloats((lastExponent - 22) << 23);  // two units of last
            const F4 inEighth = y0 - __builtin_convertvector(rowEighths, F4) * 0.125f;
            const I4 rowsExact = (rise < 0.0f) | (lastExponent == biasedExponent(y0)) | (y0 == 0.0f) |
                                 ((inEighth >= slack) & (inEighth < 0.125f - slack));

            // Columns: within x0's binade each sum adds dx rounded to the
            // binade's unit (unless dx is half a unit off a whole number of
            // units), so point j is at x0 + j units * steps until it passes
            // the next column eighth, which is at most the binade's end.
            const F4 perUnit = asFloats((277 - biasedExponent(x0)) << 23);  // 2^(23 - exponent)
            const F4 units = pps / (size > 1.0f ? size : F4{} + 1.0f) * perUnit;
            const F4 whole = __builtin_convertvector(__builtin_convertvector(units, I4), F4);
            const F4 part = units - whole;
            const F4 step = whole + asFloats((part > 0.5f) & asInts(F4{} + 1.0f));
            const F4 gap = (__builtin_convertvector(key + 1, F4) * 0.125f - x0) * perUnit;
            // Points before the next eighth; a step of no units never gets there.
            const F4 reach = step > 0.0f ? (gap - 1.0f) / step : points;
            const F4 before = __builtin_convertvector(
                __builtin_convertvector(reach < points ? reach : points, I4), F4);
            const I4 fast = ~line | (rowsExact & (part != 0.5f) & (points <= longest));

            // Run A: the sample and the line's points in its eighth; run B: the
            // rest in the next eighth. A slow line's runs and a missing run B
            // are pushed out of sight; the Tracer draws the slow ones.
            const F4 hidden = F4{} + 1.0e30f;
            const F4 toFirst = direction * before;
            const F4 toSecond = toFirst + direction, toLast = direction * points;
            const F4 hideA = asFloats(~fast & asInts(hidden));
            const I4 withB = fast & line & (before < points);
            const F4 hideB = asFloats(~withB & asInts(hidden));
            const F4 topA = row0 + (toFirst < 0.0f ? toFirst : F4{}) + hideA;
            const F4 bottomA = row0 + (toFirst > 0.0f ? toFirst : F4{}) - hideA;
            const F4 topB = row0 + (toSecond < toLast ? toSecond : toLast) + hideB;
            const F4 bottomB = row0 + (toSecond > toLast ? toSecond : toLast) - hideB;
            const I4 rowCell = rowEighths & sevens;
            const I4 cellA = ((key & sevens) << 3) | rowCell;
            const I4 cellB = (((key + 1) & sevens) << 3) | rowCell;
            // A missing run B stays in A's column: no column is stored twice.
            const I4 columnA = key >> 3, columnB = columnA + (withB & (((key + 1) >> 3) - columnA));
            for (int lane = 0; lane < kLanes; ++lane) {
                fold(columnA[lane], cellA[lane], topA[lane], bottomA[lane]);
                fold(columnB[lane], cellB[lane], topB[lane], bottomB[lane]);
            }
            uint64_t halves[2];
            std::memcpy(halves, &fast, sizeof halves);
            if ((halves[0] & halves[1]) != ~uint64_t(0)) {
                for (int lane = 0; lane < kLanes; ++lane)
                    if (!fast[lane])
                        tracer.steepLine(x0[lane], y0[lane], pps, perPps, rise[lane], int32_t(points[lane]), true);
            }
        }
        for (; k < count; ++k) {
            const float x0 = float(base - 1 + k) * pps;
            const float rise = rows[k + 1] - rows[k];
            if (std::fabs(rise) > 1.0f)
                tracer.steepLine(x0, rows[k], pps, perPps, rise, static_cast<int32_t>(std::fabs(rise)), true);
            else
                tracer.plotNear(x0, rows[k]);
        }
    }
    storeColumn(raster, column, lowHere, highHere, lowNext, highNext);
    tracer.plotNear(float(n - 1) * pps, traceRowOf(canvas, samples[n - 1]));
}

}  // namespace web
