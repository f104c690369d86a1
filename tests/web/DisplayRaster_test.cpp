// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DisplayRaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using web::DisplayRaster;
using Words = std::array<uint16_t, 6>;

Words exported(const DisplayRaster& raster, int column, bool limit) {
    Words words{};
    raster.exportRasterColumn(column, limit, words.data());
    return words;
}

TEST(DisplayRaster, WeightTableGivesTheFixedLevels) {
    // Four corner levels per row eighth (line) and column eighth.
    const char* table[8][8] = {
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3010", "3010", "3110", "2100", "2200", "1200", "1301", "0301"},
        {"3010", "3010", "2010", "2110", "2211", "1201", "0201", "0301"},
        {"2020", "2020", "2020", "2121", "2222", "1212", "0202", "0202"},
        {"1030", "1030", "1020", "1021", "1122", "0112", "0102", "0103"},
        {"1030", "1030", "1031", "0021", "0022", "0012", "0113", "0103"},
        {"0030", "0030", "0031", "0031", "0022", "0013", "0013", "0003"},
    };
    auto raster = std::make_unique<DisplayRaster>();
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(raster->subpixelWeights[r][c][i], table[r][c][i] - '0') << r << "," << c << "," << i;
}

TEST(DisplayRaster, PointsReachTheirCellsAtTheirLevels) {
    auto raster = std::make_unique<DisplayRaster>();
    raster->plotRasterPoint(3.0f, 5.0f);
    EXPECT_EQ(raster->rasterMin[3][3], 5);
    EXPECT_EQ(raster->rasterMax[3][3], 5);
    for (int level = 1; level <= 3; ++level) EXPECT_EQ(raster->rasterMin[level][4], 9999) << level;
    EXPECT_EQ(raster->rasterMin[2][3], 9999);

    raster->clearRasterColumns(8);
    raster->plotRasterPoint(3.5f, 5.5f);
    for (int column : {3, 4}) {
        EXPECT_EQ(raster->rasterMin[2][column], 5);
        EXPECT_EQ(raster->rasterMax[2][column], 6);
        EXPECT_EQ(raster->rasterMin[3][column], 9999);
        EXPECT_EQ(raster->rasterMin[1][column], 9999);
    }
    // The same point again, or in another order, changes nothing.
    const Words before = exported(*raster, 3, false);
    raster->plotRasterPoint(3.5f, 5.5f);
    EXPECT_EQ(exported(*raster, 3, false), before);
}

TEST(DisplayRaster, ClearingLeavesTheDiscardLevelAndLaterColumns) {
    auto raster = std::make_unique<DisplayRaster>();
    raster->plotRasterPoint(0.875f, 0.875f);  // three corners at level 0
    raster->plotRasterPoint(10.0f, 7.0f);
    raster->clearRasterColumns(2);
    EXPECT_NE(raster->rasterMax[0][0], 0) << "level 0 is never cleared";
    EXPECT_EQ(raster->rasterMin[3][1], 9999);
    EXPECT_EQ(raster->rasterMin[3][10], 7);
}

TEST(DisplayRaster, TracerGivesWhatSinglePointsGive) {
    auto single = std::make_unique<DisplayRaster>();
    auto gathered = std::make_unique<DisplayRaster>();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> step(-1.5f, 1.5f);
    {
        DisplayRaster::Tracer pen(*gathered);
        // Runs of steep steps as a trace draws them, then rows far below.
        float x = 10.0f, y = 300.0f;
        for (int i = 0; i < 20000; ++i) {
            x = std::clamp(x + std::fabs(step(random)) * 0.02f, 0.0f, 4000.0f);
            y = std::clamp(y + step(random), 0.0f, 2000.0f);
            single->plotRasterPoint(x, y);
            pen.plot(x, y);
        }
        for (float stray : {5000.0f, 4095.5f}) {
            single->plotRasterPoint(3.0f, stray);
            pen.plot(3.0f, stray);
        }
        // Lines of unit row steps up and down, from columns below 1 and
        // across powers of two of both coordinates, and lines of other steps.
        std::uniform_real_distribution<float> column(0.0f, 3000.0f);
        std::uniform_real_distribution<float> row(0.0f, 2000.0f);
        std::uniform_real_distribution<float> slope(0.0f, 0.05f);
        for (int i = 0; i < 3000; ++i) {
            const float x0 = i % 10 == 0 ? column(random) / 3000.0f : column(random);
            const float y0 = row(random);
            const float dx = i % 7 == 0 ? 0.0f : i % 5 == 0 ? 1.0f / 1024.0f : slope(random);
            const float dy = i % 9 == 0 ? 0.37f : i % 2 == 0 ? 1.0f : -1.0f;
            const int32_t count = dy < 0.0f ? int32_t(y0) : int32_t(1 + random() % 1800);
            float x = x0, y = y0;
            for (int32_t j = 0; j < count; ++j) {
                x += dx;
                y += dy;
                single->plotRasterPoint(x, y);
            }
            pen.line(x0, y0, dx, dy, count);
        }
        // Short steep lines of a trace from rows just below an eighth under
        // row 1: the sum that crosses row 2 rounds up onto the next eighth,
        // so the points of one line fall into different row eighths.
        for (int eighth = 1; eighth < 8; ++eighth) {
            for (const float rise : {2.0f, 2.5f, 3.5f}) {
                const float x0 = 100.0f + float(eighth), y0 = float(eighth) * 0.125f - 0x1p-23f, pps = 0.05f;
                const float dx = pps / rise;
                float x = x0, y = y0;
                for (int32_t j = int32_t(rise); j > 0; --j) {
                    x += dx;
                    y += 1.0f;
                    single->plotRasterPoint(x, y);
                }
                pen.steepLine(x0, y0, pps, 1.0 / double(pps), rise, int32_t(rise));
            }
        }
    }
    for (int level = 1; level < DisplayRaster::kLevels; ++level) {
        for (int c = 0; c < DisplayRaster::kColumns; ++c) {
            ASSERT_EQ(gathered->rasterMin[level][c], single->rasterMin[level][c]) << level << " " << c;
            ASSERT_EQ(gathered->rasterMax[level][c], single->rasterMax[level][c]) << level << " " << c;
        }
    }
}

struct Ink {
    int level, top, bottom;
};
struct ColumnCase {
    const char* what;
    std::vector<Ink> ink;  // rows painted per level; raw values may be out of word range
    Words scope;           // limited to 0..32767 first
    Words mpx;             // not limited
};

TEST(DisplayRaster, ColumnExportFillsInnerLevels) {
    const std::vector<ColumnCase> cases = {
        {"empty", {}, {9999, 9999, 9999, 10000, 10000, 10000}, {9999, 9999, 9999, 10000, 10000, 10000}},
        {"level 1 only, 10..20", {{1, 10, 20}}, {10, 10, 10, 11, 11, 21}, {10, 10, 10, 11, 11, 21}},
        {"level 1 only, 0..5", {{1, 0, 5}}, {5, 5, 5, 6, 6, 6}, {5, 5, 5, 6, 6, 6}},
        {"level 1 only, 2..9", {{1, 2, 9}}, {2, 2, 2, 3, 3, 10}, {2, 2, 2, 3, 3, 10}},
        {"level 1 only, 50..52", {{1, 50, 52}}, {50, 50, 50, 51, 51, 53}, {50, 50, 50, 51, 51, 53}},
        {"level 1 only, 10..12", {{1, 10, 12}}, {10, 10, 10, 11, 11, 13}, {10, 10, 10, 11, 11, 13}},
        {"level 3 only, 50..52", {{3, 50, 52}}, {9999, 9999, 50, 53, 53, 53}, {9999, 9999, 50, 53, 53, 53}},
        {"nested", {{1, 3, 9}, {2, 4, 8}, {3, 5, 6}}, {3, 4, 5, 7, 9, 10}, {3, 4, 5, 7, 9, 10}},
        {"level 1 top row 0", {{1, 0, 9}, {2, 3, 7}, {3, 4, 6}}, {3, 3, 4, 7, 8, 10}, {3, 3, 4, 7, 8, 10}},
        {"level 1 empty", {{2, 4, 8}, {3, 5, 6}}, {9999, 4, 5, 7, 9, 9}, {9999, 4, 5, 7, 9, 9}},
        {"levels 1 and 2 from row 0", {{1, 0, 5}, {2, 3, 4}}, {3, 3, 3, 4, 5, 6}, {3, 3, 3, 4, 5, 6}},
        {"all from row 0", {{1, 0, 5}, {2, 0, 4}, {3, 0, 3}}, {3, 3, 3, 4, 5, 6}, {3, 3, 3, 4, 5, 6}},
        {"tops 0 3 5", {{1, 0, 12}, {2, 3, 9}, {3, 5, 7}}, {3, 3, 5, 8, 10, 13}, {3, 3, 5, 8, 10, 13}},
        {"level 3 alone at 50..60", {{3, 50, 60}}, {9999, 9999, 50, 61, 61, 61}, {9999, 9999, 50, 61, 61, 61}},
        {"top of 40000", {{1, 40000, 40001}}, {32767, 32767, 32767, 32768, 32768, 32768},
         {40000, 40000, 40000, 40001, 40001, 40002}},
        {"bottom above the word", {{1, 3, 40000}}, {3, 3, 3, 4, 4, 32768}, {3, 3, 3, 4, 4, 40001}},
        {"negative top", {{1, -5, 9}, {2, 4, 8}}, {4, 4, 4, 5, 9, 10}, {65531, 4, 4, 5, 9, 10}},
    };
    auto raster = std::make_unique<DisplayRaster>();
    for (const ColumnCase& c : cases) {
        raster->clearRasterColumns(4);
        for (const Ink& ink : c.ink) {
            raster->rasterMin[ink.level][2] = ink.top;
            raster->rasterMax[ink.level][2] = ink.bottom;
        }
        EXPECT_EQ(exported(*raster, 2, true), c.scope) << c.what;
        EXPECT_EQ(exported(*raster, 2, false), c.mpx) << c.what;
    }
}

}  // namespace
