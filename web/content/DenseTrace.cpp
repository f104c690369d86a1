// SPDX-License-Identifier: GPL-3.0-or-later
// The helpers here and rowsOf are inlined into the function built for wider
// vectors: no vector crosses a call.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "web/content/DenseTrace.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace web {
namespace {

template <int W>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * W)));
    typedef int32_t I __attribute__((vector_size(4 * W)));
};

constexpr int32_t kChunk = 256;     // samples per pass: their runs stay in the first-level cache
constexpr float kHidden = 1.0e30f;  // added to a run with nothing: out of sight
constexpr float kShown = 1.0e29f;

// One chunk's runs of rows, per sample the line from the sample before it:
// [0] that sample and the line's points in its column eighth, [1] the
// line's points in the next eighth. A run with nothing is pushed out of sight.
struct Runs {
    alignas(32) int32_t column[2][kChunk];
    alignas(32) int32_t cell[2][kChunk];  // column eighth * 8 + row eighth
    alignas(32) float top[2][kChunk];
    alignas(32) float bottom[2][kChunk];
    alignas(32) int32_t fast[kChunk];  // 0: the Tracer draws this line
    alignas(32) float reach[kChunk];   // points before the next column eighth, or the tie marker
};

// What every sample of a trace shares.
struct Shared {
    float pps;
    float longest;  // the most points a line may have, see longestLine
    float slack;    // in eighths of a row: how far an upward line's sums may stray
};

template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::F splat(float v) noexcept {
    return typename Lanes<W>::F{} + v;
}
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::F asFloats(typename Lanes<W>::I v) noexcept {
    return std::bit_cast<typename Lanes<W>::F>(v);
}
template <int W>
[[gnu::always_inline]] inline typename Lanes<W>::I asInts(typename Lanes<W>::F v) noexcept {
    return std::bit_cast<typename Lanes<W>::I>(v);
}

// The runs of samples' lines first .. first + count - 1 (count a multiple
// of W); rows[k] is the row of sample first - 1 + k, for k up to count.
// True when a line is left to the Tracer.
template <int W>
[[gnu::always_inline]] inline bool prepareRuns(const Shared& shared, const float* rows, int32_t first, int32_t count,
                                               Runs& runs) noexcept {
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    F start;
    for (int lane = 0; lane < W; ++lane) start[lane] = float(first - 1 + lane);
    const F hidden = splat<W>(kHidden), one = splat<W>(1.0f);
    // Columns first, on their own: each sample's second division waits for
    // its first, and apart from the rest they overlap from sample to sample.
    // Within x0's binade each sum adds dx rounded to the binade's unit
    // (unless dx is half a unit off a whole number of units: marked with a
    // negative reach), so point j is at x0 + j * step units until it passes
    // the next column eighth, which is at most the binade's end.
    F index = start;
    for (int32_t k = 0; k < count; k += W, index += float(W)) {
        F y0, y1;
        std::memcpy(&y0, rows + k, sizeof y0);
        std::memcpy(&y1, rows + k + 1, sizeof y1);
        const F size = asFloats<W>(asInts<W>(y1 - y0) & 0x7fffffff);
        const F x0 = index * shared.pps;
        const F x8 = x0 * 8.0f;
        const I exponent = asInts<W>(x0) >> 23;
        const F units = shared.pps / (size > one ? size : one) * asFloats<W>((277 - exponent) << 23);
        const F whole = __builtin_convertvector(__builtin_convertvector(units, I), F);
        const F part = units - whole;
        const F step = whole + asFloats<W>((part > 0.5f) & asInts<W>(one));
        const F gap = (one - (x8 - __builtin_convertvector(__builtin_convertvector(x8, I), F))) *
                      asFloats<W>((274 - exponent) << 23);
        // A step of no units never gets there.
        const F reach = (gap - one) / (step > 0x1p-30f ? step : splat<W>(0x1p-30f));
        const F marked = part != 0.5f ? reach : splat<W>(-1.0f);
        std::memcpy(runs.reach + k, &marked, sizeof marked);
    }
    index = start;
    I slow{};
    for (int32_t k = 0; k < count; k += W, index += float(W)) {
        F y0, y1;
        std::memcpy(&y0, rows + k, sizeof y0);
        std::memcpy(&y1, rows + k + 1, sizeof y1);
        const F x0 = index * shared.pps;
        const F x8 = x0 * 8.0f;
        const I key = __builtin_convertvector(x8, I);
        const F y8 = y0 * 8.0f;
        const I rowEighths = __builtin_convertvector(y8, I);
        const F row0 = __builtin_convertvector(rowEighths >> 3, F);

        // The line: |rise| > 1 gives points j = 1 .. truncated |rise|, each
        // one row on (exactly +-1 a step) and pps / |rise| columns on.
        const F rise = y1 - y0;
        const F size = asFloats<W>(asInts<W>(rise) & 0x7fffffff);
        const I line = size > 1.0f;
        const F points = asFloats<W>(line & asInts<W>(__builtin_convertvector(__builtin_convertvector(size, I), F)));
        const F direction = asFloats<W>((asInts<W>(rise) & int32_t(0x80000000)) | asInts<W>(one));

        // Rows: a sum rounds at most once per binade it enters, all together
        // by less than the slack: a row eighth's points stay in it unless
        // the sample lies within that of its ends (on an end every sum is exact).
        const F inEighth = y8 - __builtin_convertvector(rowEighths, F);
        const I rowsExact = (inEighth == 0.0f) | ((inEighth >= shared.slack) & (inEighth < 1.0f - shared.slack));

        // Points before the next eighth (see above).
        F reach;
        std::memcpy(&reach, runs.reach + k, sizeof reach);
        const F zero{};
        const F reached = reach < points ? reach : points;
        const F before = __builtin_convertvector(__builtin_convertvector(reached > zero ? reached : zero, I), F);
        const I fast = ~line | (rowsExact & (reach >= zero) & (points <= shared.longest));
        const I withB = fast & line & (before < points);

        const F toFirst = direction * before;
        const F toSecond = toFirst + direction, toLast = direction * points;
        const F hideA = asFloats<W>(~fast & asInts<W>(hidden));
        const F hideB = asFloats<W>(~withB & asInts<W>(hidden));
        const F topA = row0 + (toFirst < zero ? toFirst : zero) + hideA;
        const F bottomA = row0 + (toFirst > zero ? toFirst : zero) - hideA;
        const F topB = row0 + (toSecond < toLast ? toSecond : toLast) + hideB;
        const F bottomB = row0 + (toSecond > toLast ? toSecond : toLast) - hideB;
        const I rowCell = rowEighths & 7;
        const I columnA = key >> 3;
        // A missing run B stays in A's column: no column is stored twice.
        const I columnB = columnA + (withB & (((key + 1) >> 3) - columnA));
        const I cellA = ((key & 7) << 3) | rowCell;
        const I cellB = (((key + 1) & 7) << 3) | rowCell;
        std::memcpy(runs.column[0] + k, &columnA, sizeof columnA);
        std::memcpy(runs.column[1] + k, &columnB, sizeof columnB);
        std::memcpy(runs.cell[0] + k, &cellA, sizeof cellA);
        std::memcpy(runs.cell[1] + k, &cellB, sizeof cellB);
        std::memcpy(runs.top[0] + k, &topA, sizeof topA);
        std::memcpy(runs.top[1] + k, &topB, sizeof topB);
        std::memcpy(runs.bottom[0] + k, &bottomA, sizeof bottomA);
        std::memcpy(runs.bottom[1] + k, &bottomB, sizeof bottomB);
        std::memcpy(runs.fast + k, &fast, sizeof fast);
        slow |= ~fast;
    }
    int32_t any = 0;
    for (int lane = 0; lane < W; ++lane) any |= slow[lane];
    return any != 0;
}

// Per cell the row offsets its corners give each level: [0] the lows of this
// column (lanes 0-3, by level) and the next (4-7), [1] their highs. A level
// the cell does not reach is pushed out of sight. A trace's own copy: read
// from the raster it writes, the offsets would be loaded again and again.
struct CellOffsets {
    alignas(32) float offsets[64][2][8];

    explicit CellOffsets(const DisplayRaster& raster) noexcept {
        for (int cell = 0; cell < 64; ++cell) {
            const auto& groupOffsets = raster.groupOffsets[raster.cellGroup[cell]];
            for (int level = 0; level < DisplayRaster::kLevels; ++level) {
                offsets[cell][0][level] = float(groupOffsets[0][level]);
                offsets[cell][1][level] = float(groupOffsets[1][level]);
                offsets[cell][0][4 + level] = float(groupOffsets[2][level]);
                offsets[cell][1][4 + level] = float(groupOffsets[3][level]);
            }
        }
    }
};

// The levels gathered in raster.denseLows and denseHighs for columns first ..
// last into the raster, and those cleared again: a level no run reached
// stays at 2^30 or more (lows) or below 0 (highs).
void settleColumns(DisplayRaster& raster, int32_t first, int32_t last) noexcept {
    using F4 = Lanes<4>::F;
    using I4 = Lanes<4>::I;
    constexpr float kNone = float(DisplayRaster::kFar / 2);
    const F4 none = F4{} + DisplayRaster::kDenseNone;
    // Four columns at a time, their levels turned from per column to per
    // level; the columns around first .. last that make up the fours hold
    // nothing and are left as they are.
    for (int32_t column = first & ~3; column <= last; column += 4) {
        for (int side = 0; side < 2; ++side) {
            float (*levels)[DisplayRaster::kLevels] = side == 0 ? raster.denseLows + column : raster.denseHighs + column;
            F4 rows[4];
            std::memcpy(rows, levels, sizeof rows);
            for (int level = 1; level < DisplayRaster::kLevels; ++level) {
                const F4 value = {rows[0][level], rows[1][level], rows[2][level], rows[3][level]};
                const I4 whole = __builtin_convertvector(((value > -1.0f) & (value < kNone)) ? value : F4{}, I4);
                I4 raster4;
                int32_t* target = side == 0 ? raster.rasterMin[level] + column : raster.rasterMax[level] + column;
                std::memcpy(&raster4, target, sizeof raster4);
                raster4 = side == 0 ? (((value < kNone) & (whole < raster4)) ? whole : raster4)
                                    : (((value >= 0.0f) & (whole > raster4)) ? whole : raster4);
                std::memcpy(target, &raster4, sizeof raster4);
            }
            const F4 cleared[4] = {side == 0 ? none : -none, side == 0 ? none : -none, side == 0 ? none : -none,
                                   side == 0 ? none : -none};
            std::memcpy(levels, cleared, sizeof cleared);
        }
    }
}

// One column's runs gathered into its levels and the next column's, eight
// lanes in one vector or in two.
template <int W>
struct ColumnLevels;

template <>
struct ColumnLevels<4> {
    using F4 = Lanes<4>::F;
    F4 lowHere, lowNext, highHere, highNext;

    ColumnLevels() noexcept { clear(); }
    void clear() noexcept {
        lowHere = lowNext = F4{} + 1.0e38f;
        highHere = highNext = F4{} - 1.0e38f;
    }
    [[gnu::always_inline]] void add(const CellOffsets& cells, int32_t cell, float top, float bottom) noexcept {
        F4 offsets[4];
        std::memcpy(offsets, cells.offsets[cell], sizeof offsets);
        const F4 tops = {top, top, top, top}, bottoms = {bottom, bottom, bottom, bottom};
        const F4 a = tops + offsets[0], b = tops + offsets[1], c = bottoms + offsets[2], d = bottoms + offsets[3];
        lowHere = a < lowHere ? a : lowHere;
        lowNext = b < lowNext ? b : lowNext;
        highHere = c > highHere ? c : highHere;
        highNext = d > highNext ? d : highNext;
    }
    [[gnu::always_inline]] void store(DisplayRaster& raster, int32_t column) const noexcept {
        if (column < 0) return;
        // This column's levels and the next one's lie side by side.
        F4 lows[2], highs[2];
        std::memcpy(lows, raster.denseLows[column], sizeof lows);
        std::memcpy(highs, raster.denseHighs[column], sizeof highs);
        lows[0] = lowHere < lows[0] ? lowHere : lows[0];
        lows[1] = lowNext < lows[1] ? lowNext : lows[1];
        highs[0] = highHere > highs[0] ? highHere : highs[0];
        highs[1] = highNext > highs[1] ? highNext : highs[1];
        std::memcpy(raster.denseLows[column], lows, sizeof lows);
        std::memcpy(raster.denseHighs[column], highs, sizeof highs);
    }
};

template <>
struct ColumnLevels<8> {
    using F8 = Lanes<8>::F;
    F8 lows, highs;

    ColumnLevels() noexcept { clear(); }
    [[gnu::always_inline]] void clear() noexcept {
        lows = F8{} + 1.0e38f;
        highs = F8{} - 1.0e38f;
    }
    [[gnu::always_inline]] void add(const CellOffsets& cells, int32_t cell, float top, float bottom) noexcept {
        F8 offsets[2];
        std::memcpy(offsets, cells.offsets[cell], sizeof offsets);
        const F8 tops = {top, top, top, top, top, top, top, top};
        const F8 bottoms = {bottom, bottom, bottom, bottom, bottom, bottom, bottom, bottom};
        const F8 a = tops + offsets[0], b = bottoms + offsets[1];
        lows = a < lows ? a : lows;
        highs = b > highs ? b : highs;
    }
    [[gnu::always_inline]] void store(DisplayRaster& raster, int32_t column) const noexcept {
        if (column < 0) return;
        // This column's levels and the next one's lie side by side.
        F8 lowLanes, highLanes;
        std::memcpy(&lowLanes, raster.denseLows[column], sizeof lowLanes);
        std::memcpy(&highLanes, raster.denseHighs[column], sizeof highLanes);
        lowLanes = lows < lowLanes ? lows : lowLanes;
        highLanes = highs > highLanes ? highs : highLanes;
        std::memcpy(raster.denseLows[column], &lowLanes, sizeof lowLanes);
        std::memcpy(raster.denseHighs[column], &highLanes, sizeof highLanes);
    }
};

// The most points a line may have for its sums to stay within the column
// eighth after the one it starts in: each sum of x may be off by half a unit
// of the largest column, and the whole line spans pps.
int32_t longestLine(const TraceCanvas& canvas) noexcept {
    const double unit = 2.0 * double(std::nextafter(float(canvas.width), INFINITY) - float(canvas.width));
    const double room = 0.125 - double(canvas.pps) * (1.0 + 0x1p-20);
    return room > 0.0 ? int32_t(std::min(room / (0.5 * unit), 1.0e6)) : 0;
}

// The dense trace with W samples a step.
template <int W>
[[gnu::always_inline]] inline void traceWith(DisplayRaster& raster, DisplayRaster::Tracer& tracer,
                                             const TraceCanvas& canvas, const float* samples, int32_t from,
                                             int32_t n) noexcept {
    Shared shared;
    shared.pps = canvas.pps;
    shared.longest = float(longestLine(canvas));
    // Two units of the binade above the lowest row, in eighths.
    const float top = 2.0f * std::max(1.0f, canvas.lowest);
    shared.slack = 16.0f * (std::nextafter(top, INFINITY) - top);
    const double perPps = 1.0 / double(canvas.pps);

    const CellOffsets cells(raster);
    ColumnLevels<W> levels;
    int32_t column = -1;
    Runs runs;
    int32_t secondOf[kChunk];
    auto add = [&](int run, int32_t k) __attribute__((always_inline)) {
        if (runs.column[run][k] != column) {
            levels.store(raster, column);
            levels.clear();
            column = runs.column[run][k];
        }
        levels.add(cells, runs.cell[run][k], runs.top[run][k], runs.bottom[run][k]);
    };
    alignas(32) float rows[kChunk + 2 * W];
    using F = typename Lanes<W>::F;
    const F mid = splat<W>(canvas.mid), yScale = splat<W>(canvas.yScale), lowest = splat<W>(canvas.lowest),
            centre = splat<W>(canvas.centre);
    for (int32_t base = from; base < n; base += kChunk) {
        const int32_t count = std::min(kChunk, n - base);
        // rows[k]: sample base - 1 + k; the last one repeated to fill the lanes.
        int32_t k = 0;
        for (; k + W <= count + 1; k += W) {
            F sample;
            std::memcpy(&sample, samples + base - 1 + k, sizeof sample);
            const F row = rowsOf(sample, mid, yScale, lowest, centre);
            std::memcpy(rows + k, &row, sizeof row);
        }
        for (; k <= count; ++k) rows[k] = traceRowOf(canvas, samples[base - 1 + k]);
        for (k = count + 1; k < kChunk + 2 * W; ++k) rows[k] = rows[count];
        const bool anySlow = prepareRuns<W>(shared, rows, base, (count + W - 1) / W * W, runs);
        // Runs A, gathering which samples have a run B; then those.
        int32_t seconds = 0;
        for (int32_t k = 0; k < count; ++k) {
            add(0, k);
            secondOf[seconds] = k;
            seconds += runs.top[1][k] < kShown ? 1 : 0;
        }
        for (int32_t b = 0; b < seconds; ++b) add(1, secondOf[b]);
        for (int32_t k = 0; anySlow && k < count; ++k) {
            if (runs.fast[k]) continue;
            const float rise = rows[k + 1] - rows[k];
            tracer.steepLine(float(base - 1 + k) * canvas.pps, rows[k], canvas.pps, perPps, rise,
                             static_cast<int32_t>(std::fabs(rise)), true);
        }
    }
    levels.store(raster, column);
    // Every run lies in the columns of samples from - 1 .. n - 2 or the one
    // after, and gives levels to the column after its own.
    settleColumns(raster, int32_t(float(from - 1) * canvas.pps),
                  std::min<int32_t>(int32_t(float(n - 2) * canvas.pps) + 2, DisplayRaster::kColumns - 1));
    tracer.plotNear(float(n - 1) * canvas.pps, traceRowOf(canvas, samples[n - 1]));
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void traceEightLanes(DisplayRaster& raster, DisplayRaster::Tracer& tracer,
                                              const TraceCanvas& canvas, const float* samples, int32_t from,
                                              int32_t n) noexcept {
    traceWith<8>(raster, tracer, canvas, samples, from, n);
}

bool eightLanes() noexcept {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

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
                       const float* samples, int32_t from, int32_t n, int lanes) noexcept {
    if (from >= n) return;
#if defined(__x86_64__)
    if (lanes != 4 && eightLanes()) {
        traceEightLanes(raster, tracer, canvas, samples, from, n);
        return;
    }
#endif
    traceWith<4>(raster, tracer, canvas, samples, from, n);
}

}  // namespace web
