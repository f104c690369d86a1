// SPDX-License-Identifier: GPL-3.0-or-later
// The scope trace where its samples lie less than an eighth of a column apart
// (a long view on a narrow canvas): several samples a step, each sample's
// point and the line from the sample before it as at most two runs of rows,
// one per column eighth, gathered per column straight into its levels. The
// points come out exactly where the point-by-point float sums put them: a
// line whose sums leave any doubt goes to the Tracer instead.
#pragma once

#include <cstdint>

#include "web/content/DisplayRaster.h"

namespace web {

// The canvas a trace is drawn on, as the scope trace reckons it.
struct TraceCanvas {
    float mid = 0.0f;     // the row of a zero sample
    float yScale = 0.0f;  // rows per sample unit
    float lowest = 0.0f;  // the last row a sample is drawn on
    float centre = 0.0f;  // the row of a sample far out of range
    float pps = 0.0f;     // columns per sample
    int width = 0;
};

// The row of a sample, or of several side by side (a vector of floats): far
// out of range or not a number at mid height.
template <class V>
[[gnu::always_inline]] inline V rowsOf(V sample, V mid, V yScale, V lowest, V centre) noexcept {
    const V y = mid - sample * yScale;
    const V inside = y < 0.0f ? V{} : y > lowest ? lowest : y;
    return ((y > -400000.0f) & (y < 400000.0f)) ? inside : centre;
}
inline float traceRowOf(const TraceCanvas& canvas, float sample) noexcept {
    return rowsOf(sample, canvas.mid, canvas.yScale, canvas.lowest, canvas.centre);
}

// The first sample from which traceDenseSamples may draw (its line from the
// sample before it on), or INT32_MAX when the canvas is not a dense one:
// samples an eighth of a column apart or more, rows past 2^20.
int32_t denseTraceStart(const TraceCanvas& canvas, int32_t keep) noexcept;

// Plots samples from - 1 .. n - 1 and the lines between them, from >=
// denseTraceStart(canvas, keep). The Tracer takes what the fast way leaves.
// Eight samples a step where the processor has the vectors for it (lanes 0),
// or four (lanes 4; both give the same raster).
void traceDenseSamples(DisplayRaster& raster, DisplayRaster::Tracer& tracer, const TraceCanvas& canvas,
                       const float* samples, int32_t from, int32_t n, int lanes = 0) noexcept;

}  // namespace web
