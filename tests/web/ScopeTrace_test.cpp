// SPDX-License-Identifier: GPL-3.0-or-later
// The scope trace against the reference drawing that plots every point of
// every line segment: the same scroll, first column and column words for a
// table of canvases, spans and signals, and for random ones from a fixed seed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/web/support/ScopeTraceReference.h"
#include "web/content/DisplayRecords.h"

namespace {

using web::DisplayRaster;

enum class Signal { Silence, FullScaleSine, Noise, Clipped, Extremes, Steps };

const char* nameOf(Signal signal) {
    switch (signal) {
        case Signal::Silence: return "silence";
        case Signal::FullScaleSine: return "full-scale sine";
        case Signal::Noise: return "noise";
        case Signal::Clipped: return "clipped";
        case Signal::Extremes: return "extremes";
        case Signal::Steps: return "steps";
    }
    return "?";
}

// Samples on the display's scale (full scale is +-32768), from a fixed seed.
std::vector<float> samplesOf(Signal signal, int32_t n, uint32_t seed) {
    std::vector<float> samples(size_t(n) + 2, 0.0f);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-32768.0f, 32768.0f);
    const double cycle = 2.0 * std::numbers::pi / 193.7;  // no whole number of samples per cycle
    for (int32_t i = 0; i < n; ++i) {
        float& s = samples[size_t(i)];
        switch (signal) {
            case Signal::Silence: s = 0.0f; break;
            case Signal::FullScaleSine: s = 32767.0f * float(std::sin(cycle * i)); break;
            case Signal::Noise: s = uniform(random); break;
            case Signal::Clipped: s = std::clamp(4.0f * 32767.0f * float(std::sin(cycle * i * 3.1)), -32768.0f, 32767.0f); break;
            case Signal::Extremes: {
                // Beyond the canvas both ways, far beyond it, and infinite: never a NaN.
                const float values[] = {1.0e5f, -1.0e5f, 5.0e9f, -3.0e38f,
                                        std::numeric_limits<float>::infinity(), 0.0f, 32768.0f, -32768.0f};
                s = values[random() % 8];
                break;
            }
            case Signal::Steps: s = float(int(random() % 17) - 8) * 4096.0f; break;
        }
    }
    return samples;
}

struct TraceCase {
    int width, height;
    int32_t n, keep;
    Signal signal;
};

std::string describe(const TraceCase& c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " n=" + std::to_string(c.n) +
           " keep=" + std::to_string(c.keep) + " " + nameOf(c.signal);
}

void expectTraceMatchesReference(const std::vector<float>& samples, int width, int height, int32_t n, int32_t keep) {
    const reference::ReferenceTrace expected = reference::referenceScopeTrace(samples.data(), width, height, n, keep);
    // Long views go four or eight samples a step: both ways.
    for (const int lanes : {0, 4}) {
        SCOPED_TRACE(lanes == 4 ? "four lanes" : "widest lanes");
        auto raster = std::make_unique<DisplayRaster>();
        const web::ScopePlacement placement = web::drawScopeTrace(*raster, samples.data(), width, height, n, keep, lanes);
        ASSERT_EQ(placement.scroll, expected.scroll);
        ASSERT_EQ(placement.firstColumn, expected.firstColumn);
        std::vector<uint16_t> words;
        uint16_t column[6];
        for (int x = std::max(0, placement.firstColumn); x < width; ++x) {
            raster->exportRasterColumn(x, true, column);
            words.insert(words.end(), column, column + 6);
        }
        ASSERT_EQ(words.size(), expected.columnWords.size());
        for (size_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(words[i], expected.columnWords[i])
                << "column " << placement.firstColumn + int(i / 6) << " word " << i % 6;
    }
}

void expectSameAsReference(const TraceCase& c, uint32_t seed) {
    SCOPED_TRACE(describe(c));
    expectTraceMatchesReference(samplesOf(c.signal, c.n, seed), c.width, c.height, c.n, c.keep);
}

TEST(ScopeTrace, TableOfCanvasesSpansAndSignalsMatchesTheReference) {
    const std::vector<TraceCase> cases = {
        // The Input page's scopes: 0.2 s and 25 ms at 192 kHz, up to 2048 columns, 200 rows.
        {2048, 200, 38400, 0, Signal::FullScaleSine},
        {2048, 200, 38400, 0, Signal::Noise},
        {2048, 200, 38400, 0, Signal::Silence},
        {2048, 200, 38400, 0, Signal::Clipped},
        {2048, 200, 4800, 0, Signal::Noise},
        {800, 200, 4800, 0, Signal::FullScaleSine},
        {800, 200, 38400, 30000, Signal::Noise},
        // Tall canvases: long vertical segments cross many binades of the row.
        {2048, 2047, 4800, 0, Signal::Noise},
        {1024, 2047, 9600, 0, Signal::Steps},
        {2048, 600, 38400, 0, Signal::Extremes},
        // More columns than samples: segments wider than a column.
        {2048, 200, 2, 0, Signal::Noise},
        {2048, 200, 100, 0, Signal::FullScaleSine},
        {2048, 2047, 700, 0, Signal::Steps},
        {1500, 300, 1499, 0, Signal::Noise},
        // Degenerate canvases and spans.
        {1, 1, 1, 0, Signal::Noise},
        {1, 200, 500, 0, Signal::Noise},
        {2, 2, 3, 0, Signal::FullScaleSine},
        {3, 7, 1000, 999, Signal::Extremes},
        {64, 200, 1, 0, Signal::Clipped},
        {2048, 200, 400000, 0, Signal::FullScaleSine},
        {2048, 200, 400000, 399000, Signal::Noise},
    };
    for (const TraceCase& c : cases) expectSameAsReference(c, 11);
}

// A random kept prefix, in a third of the cases, and a random signal.
void drawKeepAndSignal(TraceCase& c, std::mt19937& random) {
    const Signal signals[] = {Signal::Silence, Signal::FullScaleSine, Signal::Noise,
                              Signal::Clipped, Signal::Extremes,      Signal::Steps};
    c.keep = random() % 3 == 0 ? int32_t(random() % uint32_t(c.n)) : 0;
    c.signal = signals[random() % 6];
}

TEST(ScopeTrace, RandomCanvasesSpansAndSignalsMatchTheReference) {
    std::mt19937 random(20261218);
    for (int round = 0; round < 150; ++round) {
        TraceCase c;
        c.width = 1 + int(random() % 2048);
        c.height = 1 + int(random() % 2047);
        // Spans from one sample to 10^5, spread evenly in their logarithm.
        c.n = std::max<int32_t>(1, int32_t(std::exp(std::uniform_real_distribution<double>(0.0, 11.5)(random))));
        // The reference plots every point: keep its work to some 10^7 points.
        c.n = std::min<int32_t>(c.n, std::max<int32_t>(1, 20'000'000 / c.height));
        drawKeepAndSignal(c, random);
        expectSameAsReference(c, uint32_t(round));
    }
}

// Long views on narrow canvases, where samples lie less than an eighth of a
// column apart and the trace goes several samples a step.
TEST(ScopeTrace, RandomLongViewsMatchTheReference) {
    std::mt19937 random(1812);
    for (int round = 0; round < 60; ++round) {
        TraceCase c;
        c.width = 2 + int(random() % 2047);
        c.height = 1 + int(random() % 400);
        c.n = int32_t(9 * c.width + int(random() % uint32_t(40 * c.width)));
        drawKeepAndSignal(c, random);
        expectSameAsReference(c, uint32_t(1000 + round));
    }
}

// Float sums that land where a line's first point does not say. On a
// 179-row canvas a sample unit is exactly 2^-9 row and zero is row 89.
TEST(ScopeTrace, LinesWhoseSumsRoundMatchTheReference) {
    const int height = 179;
    {
        SCOPED_TRACE("upwards across row 64 from just below an eighth: the sum rounds into the next eighth");
        // Row 63.875 - 2^-18, then row 66: the point on row 64 is 64.875 - 2^-18,
        // which rounds (to even) to 64.875.
        const int32_t n = 576;
        std::vector<float> samples(n, 0.0f);
        for (int32_t i = 3; i + 1 < n; i += 7) {
            samples[size_t(i)] = 12864.0f + 0x1p-9f;
            samples[size_t(i + 1)] = 11776.0f;
        }
        expectTraceMatchesReference(samples, 64, height, n, 0);
    }
    {
        SCOPED_TRACE("a column step of exactly half a unit: each sum rounds to even");
        // 507/4096 columns a sample and 16 rows a line: past column 256 each
        // point is 253.5 units of the column's binade on from the last.
        const int32_t n = 4096;
        std::vector<float> samples(n, 0.0f);
        for (int32_t i = 1; i < n; i += 2) samples[size_t(i)] = 8192.0f;
        expectTraceMatchesReference(samples, 508, height, n, 0);
    }
}

}  // namespace
