// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DisplayRecords.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "demod/RealFft.h"
#include "params/PWave.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/support/ParamLookup.h"
#include "tests/support/SampleHistory.h"
#include "tests/support/RecordingLogSink.h"
#include "web/content/OldSamplesView.h"

namespace {

using testsupport::paramOf;

using testsupport::Capture;
using Words = std::vector<uint16_t>;

constexpr float kRate = 192000.0f;

// One record as written: frame words and payload.
struct Record {
    Words words;
    bool empty() const { return words.empty(); }
    uint16_t kind() const { return words.at(0); }
    uint16_t length() const { return words.at(1); }
    // Payload word i, counted from the kind word.
    uint16_t at(size_t i) const { return words.at(i); }
    int scopeColumns() const { return int(words.size() - 11) / 8; }
    // The six row words of scope column j of the record (from its first column).
    Words scopeColumn(int j) const { return Words(words.begin() + 11 + 8 * j, words.begin() + 17 + 8 * j); }
    Words mpxColumn(int c) const { return Words(words.begin() + 7 + 6 * c, words.begin() + 13 + 6 * c); }
};

// The displays that the parameter set declares, over real rings fed by their taps.
struct Displays {
    Capture raw{false};   // before the tilt correction: 10389 and the spectrum 10251
    Capture gained{true}; // after the input gain: 10252 and 10390
    OldSamplesView rawView{raw.ring};
    OldSamplesView gainedView{gained.ring};
    ParamTree tree{nullptr};
    std::unique_ptr<web::DisplayState> state = std::make_unique<web::DisplayState>();
    double phase[2] = {0.0, 0.0};
    double frequency = 1000.0;
    float amplitude = 1.0f;

    Displays() {
        // As the stream settings set them.
        raw.ring->ringRate = kRate;
        gained.ring->ringRate = kRate;
        ParamBuilderContext context;
        context.inputCapture = &gainedView;
        context.mpxCapture = &rawView;
        context.tiltCapture = &rawView;
        buildParameters(tree, context);
        realfft::setUpTransforms();
    }

    PWave& scope(int id) { return paramOf<PWave>(tree, id); }
    PMpx& mpx() { return paramOf<PMpx>(tree, 10251); }

    // A sine (or a constant with frequency 0) in blocks of 1024, into one ring.
    void feed(Capture& capture, int samples) {
        double& p = phase[&capture == &raw ? 0 : 1];
        std::vector<float> block;
        while (samples > 0) {
            const int count = std::min(samples, 1024);
            block.resize(size_t(count));
            for (float& s : block) {
                s = frequency == 0.0 ? amplitude : amplitude * float(std::sin(p));
                p += 2.0 * std::numbers::pi * frequency / double(kRate);
            }
            capture.write(block);
            samples -= count;
        }
    }
    void feedBoth(int samples) {
        feed(raw, samples);
        feed(gained, samples);
    }
    // The update handler's alignment before the entries of a client.
    void sync(int client) {
        raw.ring->syncCaptureReader(client);
        gained.ring->syncCaptureReader(client);
    }
    // Grows both rings for every display (the first render asks, a block installs, a sync adopts).
    void grow(int client = 5) {
        for (int id : {10252, 10389, 10390}) write(id, client, 64, 64, true);
        feedBoth(1024);
        sync(client);
    }

    Record write(int id, int client, int width, int height, bool forced, std::optional<int> zoom = {},
                 bool webReady = true) {
        int32_t ints[6] = {id, 0, width, height, forced ? 1 : 0, zoom.value_or(0)};
        web::UpdateEntry entry;
        entry.v = ints;
        entry.count = zoom ? 6 : 5;
        entry.forced = forced;
        entry.clientIndex = client;
        Words buffer(40000, 0xEEEE);
        web::RecordOutput out{buffer.data(), 0};
        web::writeDisplayRecord(state.get(), paramOf(tree, id), entry, out, webReady);
        buffer.resize(out.position);
        return Record{buffer};
    }
};

// ---- Time scale and zoom

// The zoom word of the request, 32768 plus the steps; each step is 31/30.
TEST(ScopeTimeScale, ZoomStepsFollowTheRule) {
    Displays d;
    PWave& scope = d.scope(10252);
    const struct {
        float before;
        int zoom;
        float factor;  // (31/30)^(zoom - 32768)
        float after;
        bool changed;
    } cases[] = {
        {0.1f, 32769, 1.0333333f, 0.10333333f, true},
        {0.1f, 32767, 0.96774194f, 0.096774194f, true},
        {0.1f, 32770, 1.0677778f, 0.10677778f, true},
        {1.0f, 32758, 0.72043634f, 0.72043634f, true},
        {4.8f, 32769, 1.0333333f, 6.4f, true},
        {9.9f, 32769, 1.0333333f, 10.0f, true},
        {0.0025f, 32767, 0.96774194f, 0.0025f, true},
        {0.3f, 32768, 1.0f, 0.3f, false},
        {0.3f, 0, 0.0f, 0.0025f, true},
        {0.3f, 65535, std::numeric_limits<float>::infinity(), 10.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before << " " << c.zoom);
        // Through the request's zoom word. Single precision: within a
        // millionth of the exact ratio.
        scope.setTimeScale(c.before);
        d.write(10252, 5, 64, 64, false, c.zoom);
        EXPECT_NEAR(scope.timeScale(), c.after, 1e-6f * c.after);
        // The factor itself, and whether the scope is drawn anew.
        scope.setTimeScale(c.before);
        scope.redrawRequest = 0;
        EXPECT_EQ(scope.setScopeTimeScale(c.factor), c.changed);
        EXPECT_NEAR(scope.timeScale(), c.after, 1e-6f * c.after);
        EXPECT_EQ(scope.redrawRequest.load(), c.changed ? 1 : 0);
    }

    // The spectrum keeps its sample count.
    EXPECT_FALSE(d.mpx().setScopeTimeScale(0.5f));
    EXPECT_EQ(d.mpx().timeScale(), -8192.0f);

    // Halved by the same rule on restore.
    scope.setTimeScale(0.2f);
    scope.restore(RestoreKind::Factory);
    EXPECT_EQ(scope.timeScale(), 0.1f);
}

TEST(ScopeTimeScale, TimeScaleWordAndLinkedScope) {
    Displays d;
    d.grow();
    const struct {
        float scale;
        uint16_t word;
    } words[] = {{0.0025f, 5}, {6.4f, 13107}, {10.0f, 20480}, {0.1f, 205}, {1.0f, 2048}};
    for (const auto& w : words) {
        d.scope(10389).setTimeScale(w.scale);
        const Record master = d.write(10389, 5, 8, 8, true);
        const Record linked = d.write(10390, 5, 8, 8, true);
        EXPECT_EQ(master.at(10), w.word) << w.scale;
        EXPECT_EQ(linked.at(10), w.word) << "the master's time scale, " << w.scale;
    }
    // A zoom on the linked scope moves its master.
    d.scope(10389).setTimeScale(0.2f);
    const Record zoomed = d.write(10390, 5, 8, 8, true, 32769);
    EXPECT_EQ(d.scope(10389).timeScale(), 0.2f * 1.0333333f);
    EXPECT_EQ(d.scope(10390).timeScale(), 0.2f) << "its own value is not used";
    EXPECT_EQ(zoomed.at(10), uint16_t(std::trunc(0.2f * 1.0333333f * 2048.0f + 0.5f)));
}

// ---- Scope records

TEST(ScopeRecords, TooSmallARingDrawsNothingUntilItGrew) {
    Displays d;
    d.feedBoth(20000);
    d.sync(5);
    d.state->raster.rasterMin[1][3] = 77;  // what the last render left
    d.state->raster.rasterMax[1][3] = 78;
    for (int id : {10252, 10389, 10390}) {
        const Record r = d.write(id, 5, 16, 100, true);
        ASSERT_EQ(r.kind(), 1);
        EXPECT_EQ(r.at(8), 0) << id;  // scroll
        EXPECT_EQ(r.at(9), 0) << id;  // first column
        EXPECT_EQ(r.scopeColumn(3), (Words{9999, 9999, 9999, 10000, 10000, 10000})) << "empty, " << id;
    }
    EXPECT_GT(d.raw.ring->requestedCapacity.load(), 52672);
    EXPECT_GT(d.gained.ring->requestedCapacity.load(), 52672);
    d.feedBoth(1024);
    d.sync(5);
    EXPECT_GT(d.raw.ring->capacity.load(), 52672);
    const Record r = d.write(10389, 5, 16, 100, true);
    EXPECT_EQ(r.at(8), 12);
    EXPECT_NE(r.scopeColumn(3), (Words{77, 77, 77, 78, 78, 79}));
}

TEST(ScopeRecords, FirstRenderIsWholeThenOnlyNewColumns) {
    Displays d;
    d.grow();
    d.feedBoth(60000);
    d.sync(5);
    Record r = d.write(10389, 5, 2048, 700, false);
    ASSERT_FALSE(r.empty()) << "a client's first look is a change";
    EXPECT_EQ(r.length(), 16392);
    EXPECT_EQ(r.words.size(), 16395u);
    EXPECT_EQ(r.at(4), 2048);
    EXPECT_EQ(r.at(5), 700);
    EXPECT_EQ(r.at(6), 1);
    EXPECT_EQ(r.at(7), 0) << "0.2 s is no full-redraw view";
    EXPECT_EQ(r.at(8), 2044);
    EXPECT_EQ(r.at(9), 0);
    EXPECT_TRUE(d.write(10389, 5, 2048, 700, false).empty()) << "nothing new";

    d.feedBoth(9600);
    d.sync(5);
    ASSERT_FALSE(d.write(10389, 5, 2048, 700, false).empty());
    d.feedBoth(9600);
    d.sync(5);
    r = d.write(10389, 5, 2048, 700, false);
    EXPECT_EQ(r.at(8), 512);
    EXPECT_EQ(r.at(9), 1533);
    EXPECT_EQ(r.scopeColumns(), 515);
    EXPECT_EQ(r.length(), 4128);
    // The new columns are those of a whole picture of the same view (the
    // first one may lack the part of the trace before the margin).
    const Record incremental = r;
    r = d.write(10389, 5, 2048, 700, true);
    for (int c = 1534; c < 2048; ++c) EXPECT_EQ(incremental.scopeColumn(c - 1533), r.scopeColumn(c)) << c;

    // A forced entry draws everything, and leaves its samples to the next
    // unforced one: 19200 new.
    d.feedBoth(9600);
    d.sync(5);
    r = d.write(10389, 5, 2048, 700, true);
    EXPECT_EQ(r.at(9), 0);
    EXPECT_EQ(r.scopeColumns(), 2048);
    d.feedBoth(9600);
    d.sync(5);
    ASSERT_EQ(d.write(10389, 5, 2048, 700, false).at(9), 1021);

    // More than half the ring written since the last look: whole again.
    d.feedBoth(int(d.raw.ring->capacity.load() / 2 + 1024));
    d.sync(5);
    r = d.write(10389, 5, 2048, 700, false);
    EXPECT_EQ(r.at(9), 0);
    EXPECT_EQ(r.scopeColumns(), 2048);
}

// Smallest top and largest bottom over a record's columns.
std::pair<int, int> rowSpan(const Record& r) {
    int top = 99999, bottom = 0;
    for (int j = 0; j < r.scopeColumns(); ++j) {
        const Words c = r.scopeColumn(j);
        top = std::min<int>(top, c[0]);
        bottom = std::max<int>(bottom, c[5]);
    }
    return {top, bottom};
}

TEST(ScopeRecords, RowsSpanTheBandBetweenTheMargins) {
    Displays d;
    d.grow();
    d.frequency = 0.0;
    const struct {
        float level;
        int top, bottom;  // bottom exclusive
    } cases[] = {{0.0f, 349, 350}, {1.0f, 99, 101}, {-1.0f, 598, 600}};
    for (const auto& c : cases) {
        d.amplitude = c.level;
        d.feedBoth(60000);
        d.sync(5);
        const Record r = d.write(10389, 5, 2048, 700, true);
        ASSERT_EQ(r.scopeColumns(), 2048);
        EXPECT_EQ(rowSpan(r), std::make_pair(c.top, c.bottom)) << c.level;
    }
    // A full-scale sine reaches both.
    d.frequency = 1000.0;
    d.amplitude = 1.0f;
    d.feedBoth(60000);
    d.sync(5);
    EXPECT_EQ(rowSpan(d.write(10389, 5, 2048, 700, true)), std::make_pair(99, 600));
}

TEST(ScopeRecords, TriggerModeHoldsThePicture) {
    Displays d;
    d.grow();
    d.feedBoth(30000);
    d.sync(5);
    auto topColumn = [&](const Record& r) {
        int best = 0;
        for (int j = 0; j < r.scopeColumns(); ++j)
            if (r.scopeColumn(j)[2] < r.scopeColumn(best)[2]) best = j;
        return best;
    };
    std::vector<int> columns;
    for (int i = 0; i < 6; ++i) {
        const Record r = d.write(10252, 5, 2048, 600, true);
        EXPECT_EQ(r.at(7), 1);
        EXPECT_EQ(r.at(9), 0);
        ASSERT_EQ(r.scopeColumns(), 2048);
        if (i >= 2) columns.push_back(topColumn(r));
        d.feedBoth(3001);
        d.sync(5);
    }
    for (int column : columns) EXPECT_NEAR(column, columns[0], 1);
    // Unforced records of a trigger view are whole pictures too.
    d.feedBoth(6000);
    d.sync(5);
    const Record r = d.write(10252, 5, 2048, 600, false);
    EXPECT_EQ(r.at(7), 1);
    EXPECT_EQ(r.at(9), 0);
}

TEST(ScopeRecords, SizesAreLimitedAndEmptySizesWriteNothing) {
    Displays d;
    d.grow();
    const Record r = d.write(10389, 5, 3000, 5000, true);
    EXPECT_EQ(r.at(4), 2048);
    EXPECT_EQ(r.at(5), 2047);
    for (int width : {0, -3}) {
        PWave& scope = d.scope(10389);
        scope.setTimeScale(0.2f);
        EXPECT_TRUE(d.write(10389, 6, width, 300, false, 32769).empty());
        EXPECT_EQ(scope.timeScale(), 0.2f * 1.0333333f) << "the zoom applies";
        EXPECT_TRUE(d.write(10389, 6, 100, 300, false).empty()) << "the change was taken";
    }
    EXPECT_TRUE(d.write(10389, 6, 100, 0, true).empty());
}

TEST(ScopeRecords, EnabledWordNeedsTheServerReady) {
    Displays d;
    d.grow();
    EXPECT_EQ(d.write(10389, 5, 8, 8, true, {}, false).at(6), 0);
    d.scope(10389).setEnabled(false);
    EXPECT_EQ(d.write(10389, 5, 8, 8, true).at(6), 0);
}

// Inputs at the edges (slot 31, one-pixel sizes, NaN and infinite samples)
// that could crash or read out of bounds: each gives a sound record or none.
TEST(ScopeRecords, EdgeInputsGiveSoundRecords) {
    Displays d;
    d.grow(30);
    d.feedBoth(60000);
    d.sync(30);
    // Client 30 on the display with a client offset forms slot 31.
    Record r = d.write(10390, 30, 2048, 700, true);
    EXPECT_EQ(r.scopeColumns(), 2048);
    r = d.write(10390, 30, 2048, 700, false);
    // Height 1 and width 1.
    r = d.write(10389, 5, 300, 1, true);
    for (int j = 0; j < r.scopeColumns(); ++j) EXPECT_LE(r.scopeColumn(j)[2], 1);
    EXPECT_EQ(d.write(10389, 5, 1, 300, true).scopeColumns(), 1);
    // A NaN and an infinite sample are drawn at mid height; the trigger filter recovers.
    d.frequency = 0.0;
    d.amplitude = 0.0f;
    d.feedBoth(40000);
    d.sync(5);
    d.write(10252, 5, 2048, 700, true);
    d.amplitude = std::numeric_limits<float>::quiet_NaN();
    d.feedBoth(100);
    d.amplitude = std::numeric_limits<float>::infinity();
    d.feedBoth(100);
    d.amplitude = 0.0f;
    d.feedBoth(3000);
    d.sync(5);
    r = d.write(10389, 5, 2048, 700, true);
    EXPECT_EQ(r.scopeColumns(), 2048);
    EXPECT_EQ(rowSpan(r), std::make_pair(349, 351));
    d.feedBoth(6000);
    d.sync(5);
    d.write(10252, 5, 2048, 700, true);
    EXPECT_EQ(d.gained.ring->scopeTriggerLevel(5).load(), 0.0f);
    EXPECT_EQ(rowSpan(d.write(10252, 5, 2048, 700, true)), std::make_pair(349, 350));
}

TEST(ScopeRecords, NoRateMeansNoSpan) {
    Displays d;
    d.raw.ring->ringRate = 0.0f;
    d.state->raster.rasterMin[1][0] = 40;
    const Record r = d.write(10389, 5, 64, 100, true);
    EXPECT_EQ(r.at(8), 0);
    EXPECT_EQ(r.at(9), 0);
    EXPECT_EQ(r.scopeColumn(0)[0], 9999) << "empty, not the raster as it was";
}

TEST(ScopeRecords, ASpanBeyondTheBufferIsRefusedOnce) {
    TessarelLogger::Logger logger;
    const auto log = testsupport::recordLogging(logger, testsupport::RecordingLogSink::ControlRecords::Skip);
    logger.start();
    Displays d;
    d.state = std::make_unique<web::DisplayState>(&logger);
    d.raw.ring->ringRate = 900000.0f;
    d.scope(10389).setTimeScale(10.0f);  // 9,000,000 samples
    for (int i = 0; i < 2; ++i) {
        const Record r = d.write(10389, 5, 64, 100, true);
        EXPECT_EQ(r.at(9), 64);
        EXPECT_EQ(r.scopeColumns(), 0);
    }
    EXPECT_LE(d.raw.ring->requestedCapacity.load(), 52672) << "no growth asked for";
    const auto lines = log->throughSentinel(logger, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TessarelLogger::LevelWarning);
    logger.shutdown();
}

// While alive, the process may map at most headroom bytes more than it has
// mapped now.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(long headroom) {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        getrlimit(RLIMIT_AS, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(headroom);
        setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(ScopeRecords, NoMemoryAtStartLeavesTheDisplaysSilent) {
    TessarelLogger::Logger logger;
    const auto log = testsupport::recordLogging(logger, testsupport::RecordingLogSink::ControlRecords::Skip);
    logger.start();
    Displays d;
    {
        // The shared sample buffer (34 MB of pages straight from the kernel)
        // does not fit under an address-space limit 8 MB above what is mapped.
        AddressSpaceLimit limit(8 << 20);
        d.state = web::DisplayState::create(&logger);
    }
    EXPECT_EQ(d.state, nullptr);
    for (int id : {10252, 10251, 10389}) EXPECT_TRUE(d.write(id, 5, 64, 100, true).empty()) << id;
    const auto lines = log->throughSentinel(logger, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TessarelLogger::LevelError);
    logger.shutdown();
}

// A second scope kind that is never drawn: it zooms, and its record carries
// empty columns, not the picture the last render left.
struct VariantScope final : PWave, web::ScopeVariant {
    VariantScope(SampleHistoryView* ring) : PWave(nullptr, 10999, ring, 0.1f) { typeCode = 23; }
    uint8_t displayMode() const override { return mode; }
    uint8_t mode = 0;
};

TEST(ScopeRecords, TheUndrawnScopeKindSendsEmptyColumns) {
    Displays d;
    d.grow();
    d.feedBoth(60000);
    d.sync(5);
    const Record drawn = d.write(10389, 5, 64, 100, true);
    VariantScope variant(&d.rawView);
    int32_t ints[6] = {10999, 1, 64, 100, 1, 32769};
    web::UpdateEntry entry{ints, 6, true, 5};
    Words buffer(1000);
    web::RecordOutput out{buffer.data(), 0};
    variant.mode = 2;
    d.state->writeDisplayRecord(variant, entry, out, true);
    ASSERT_EQ(out.position, drawn.words.size());
    EXPECT_EQ(variant.timeScale(), 0.1f * 1.0333333f);
    EXPECT_EQ(buffer[7], 1);
    EXPECT_EQ(buffer[10], 0);
    EXPECT_EQ(buffer[8], 0);
    EXPECT_EQ(buffer[9], 0);
    const Words empty{9999, 9999, 9999, 10000, 10000, 10000, 0, 9999};
    for (int c = 0; c < 64; ++c)
        EXPECT_TRUE(std::equal(empty.begin(), empty.end(), buffer.begin() + 11 + 8 * c)) << c;
}

// With no sound card the scope has nothing to draw while the spectrum draws
// its own rows: drawn alternately, neither record shows the other's picture.
TEST(ScopeRecords, ADisplayWithNothingToDrawNeverShowsAnothersPicture) {
    Displays d;
    d.gained.ring->ringRate = 0.0f;  // the input scope's ring gets no rate, no samples
    d.feed(d.raw, 20000);
    d.sync(5);
    const Words emptyColumn{9999, 9999, 9999, 10000, 10000, 10000, 0, 9999};
    Record firstSpectrum;
    for (int round = 0; round < 3; ++round) {
        const Record spectrum = d.write(10251, 5, 800, 200, true);
        ASSERT_EQ(spectrum.kind(), 2);
        int painted = 0;
        for (int c = 0; c < 800; ++c) painted += spectrum.mpxColumn(c)[0] != 9999 ? 1 : 0;
        EXPECT_GT(painted, 700) << "the spectrum draws its columns";
        if (round == 0) firstSpectrum = spectrum;
        EXPECT_EQ(spectrum.words, firstSpectrum.words) << "its own picture, round " << round;

        const Record scope = d.write(10252, 5, 800, 200, true);
        ASSERT_EQ(scope.kind(), 1);
        ASSERT_EQ(scope.scopeColumns(), 800);
        for (int c = 0; c < 800; ++c)
            ASSERT_TRUE(std::equal(emptyColumn.begin(), emptyColumn.end(), scope.words.begin() + 11 + 8 * c))
                << "round " << round << " column " << c;
    }
}

// ---- One drawing for identical requests

TEST(DrawOnce, IdenticalRequestsOfTwoClientsDrawOnceAndAnyChangedInputDrawsAnew) {
    Displays d;
    d.grow(5);
    d.grow(6);
    d.feedBoth(60000);
    d.sync(5);
    d.sync(6);
    for (int id : {10389, 10251}) {
        SCOPED_TRACE(id);
        const uint64_t before = d.state->drawCount();
        const Record first = d.write(id, 5, 800, 200, true);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(d.state->drawCount(), before + 1);
        const Record second = d.write(id, 6, 800, 200, true);
        EXPECT_EQ(second.words, first.words) << "the same samples, the same bytes";
        EXPECT_EQ(d.state->drawCount(), before + 1) << "the second client's record is not drawn";

        // Each input that decides the picture draws anew: the width, the height, new samples.
        d.write(id, 6, 801, 200, true);
        EXPECT_EQ(d.state->drawCount(), before + 2);
        d.write(id, 6, 800, 201, true);
        EXPECT_EQ(d.state->drawCount(), before + 3);
        d.write(id, 5, 800, 200, true);
        EXPECT_EQ(d.state->drawCount(), before + 3) << "still kept";
        d.feedBoth(3000);
        d.sync(6);
        const Record later = d.write(id, 6, 800, 200, true);
        EXPECT_EQ(d.state->drawCount(), before + 4);
        // A steady tone's spectrum may come out the same; the scope's picture moves.
        if (id == 10389) {
            EXPECT_NE(later.words, first.words);
        }
        d.sync(5);
        EXPECT_EQ(d.write(id, 5, 800, 200, true).words, later.words);
        EXPECT_EQ(d.state->drawCount(), before + 4) << "client 5 caught up with client 6";
    }
    // The zoom: another span of samples.
    const uint64_t before = d.state->drawCount();
    d.write(10389, 5, 800, 200, true, 32769);
    EXPECT_EQ(d.state->drawCount(), before + 1);
    // Another display of the same size with other samples.
    d.write(10252, 5, 800, 200, true);
    EXPECT_EQ(d.state->drawCount(), before + 2);
}

// ---- MPX records

// Smallest top over the columns, and the first column that has it.
std::pair<int, int> peakOf(const Record& r, int width) {
    int row = 99999, column = -1;
    for (int c = 0; c < width; ++c) {
        const Words w = r.mpxColumn(c);
        const int top = std::min<int>({w[0], w[1], w[2]});
        if (top < row) {
            row = top;
            column = c;
        }
    }
    return {row, column};
}

TEST(MpxRecords, SizesAndSilence) {
    Displays d;
    d.frequency = 0.0;
    d.amplitude = 0.0f;
    d.feed(d.raw, 20000);
    d.sync(5);
    Record r = d.write(10251, 5, 1025, 5000, true);
    ASSERT_EQ(r.kind(), 2);
    EXPECT_EQ(r.at(4), 1024);
    EXPECT_EQ(r.at(5), 1023);
    EXPECT_EQ(r.length(), 6148);
    EXPECT_EQ(r.words.size(), 6151u);
    for (int c = 0; c < 1024; ++c) {
        const Words w = r.mpxColumn(c);
        // Only row H - 1: y = H - 1.1 lies in row H - 2 with its lower corners below.
        EXPECT_EQ(w[2], 1022) << c;
        EXPECT_EQ(w[5], 1023) << c;
    }
    r = d.write(10251, 5, -1, -1, true);
    EXPECT_EQ(r.at(4), 1024);
    EXPECT_EQ(r.at(5), 1023);
    EXPECT_TRUE(d.write(10251, 5, 0, 100, true).empty());
    EXPECT_TRUE(d.write(10251, 5, 100, 100, false).empty()) << "nothing new";
}

// The row of the tone's peak the slow way: the same window in double
// precision, a direct DFT and the same formulas.
double referenceRow(int p, double amplitude, int height) {
    const int n = 8192;
    std::vector<double> x(n);
    // The block ends 256 samples before the newest; the phase is what the feed gave it.
    for (int t = 0; t < n; ++t) {
        const double e = double(std::min(t, n - 1 - t)) / n;
        const double a = 2 * std::numbers::pi * e;
        const double w = 0.3635819 - 0.4891775 * std::cos(a) + 0.1365995 * std::cos(2 * a) - 0.0106411 * std::cos(3 * a);
        x[size_t(t)] = amplitude * 32768.0 * std::sin(2 * std::numbers::pi * p * t / n) * w;
    }
    auto magnitude = [&](int k) {
        if (k < 0) return 0.0;
        double re = 0, im = 0;
        for (int t = 0; t < n; ++t) {
            re += x[size_t(t)] * std::cos(2 * std::numbers::pi * k * t / n);
            im -= x[size_t(t)] * std::sin(2 * std::numbers::pi * k * t / n);
        }
        return 0.5 * std::sqrt(re * re + im * im);
    };
    double best = 1e9;
    for (int k = p - 1; k <= p + 3; ++k) {
        const double s = magnitude(k - 2) + magnitude(k - 1) + magnitude(k);
        const double level = -0.09650988 * std::log(s / 1.1e8 + 1e-35);
        best = std::min(best, std::min(height - 1.1, height * std::min(2.0, std::max(0.0, level))));
    }
    return best;
}

TEST(MpxRecords, ToneAtItsBin) {
    for (int p : {100, 811, 2000}) {
        Displays d;
        d.frequency = p * double(kRate) / 8192.0;
        d.amplitude = 0.5f;
        d.feed(d.raw, 30000);
        d.sync(5);
        const Record r = d.write(10251, 5, 1024, 600, true);
        const auto [row, column] = peakOf(r, 1024);
        const float g = 1023.0f / 2645.0f;
        EXPECT_GE(column, int(float(p) * g)) << p;
        EXPECT_LE(column, int(float(p + 2) * g) + 1) << p;
        EXPECT_NEAR(row, std::trunc(referenceRow(p, 0.5, 600)), 1.0) << p;
    }
}

TEST(MpxRecords, OneColumnDisabledAndNoTransform) {
    Displays d;
    d.feed(d.raw, 20000);
    d.sync(5);
    Record r = d.write(10251, 5, 1, 600, true);
    ASSERT_EQ(r.words.size(), 13u);
    // Every bin lands in column 0: the tone's peak and the far bins below it.
    EXPECT_LT(r.mpxColumn(0)[0], 100);
    EXPECT_GT(r.mpxColumn(0)[5], 400);

    d.mpx().setEnabled(false);
    r = d.write(10251, 5, 64, 600, true);
    EXPECT_EQ(r.at(6), 0);
    EXPECT_EQ(r.words.size(), 7u + 6 * 64);
    d.mpx().setEnabled(true);
    EXPECT_EQ(d.write(10251, 5, 64, 600, true, {}, false).at(6), 0);

    // Without the transform: empty columns, one error line.
    TessarelLogger::Logger logger;
    const auto log = testsupport::recordLogging(logger, testsupport::RecordingLogSink::ControlRecords::Skip);
    logger.start();
    d.state = std::make_unique<web::DisplayState>(&logger);
    realfft::tearDownTransforms();
    for (int i = 0; i < 2; ++i) {
        r = d.write(10251, 5, 64, 600, true);
        for (int c = 0; c < 64; ++c) EXPECT_EQ(r.mpxColumn(c), (Words{9999, 9999, 9999, 10000, 10000, 10000}));
    }
    const auto lines = log->throughSentinel(logger, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TessarelLogger::LevelError);
    logger.shutdown();
    realfft::setUpTransforms();
}

TEST(MpxRecords, TheWindowGrowsToTheSpanAtTheFirstFrame) {
    Displays d;
    const web::BlackmanHarris& analyser = d.state->analyser;
    EXPECT_EQ(analyser.order(), 11);
    EXPECT_EQ(analyser.size(), 2048);
    EXPECT_EQ(analyser.half(), 1024);
    EXPECT_FLOAT_EQ(analyser.window()[0], 0.0003628f);
    d.feed(d.raw, 10000);
    d.sync(5);
    d.write(10251, 5, 64, 100, true);
    EXPECT_EQ(analyser.order(), 13);
    EXPECT_EQ(analyser.lastIndex(), 8191);
    EXPECT_FLOAT_EQ(analyser.window()[0], 0.0003628f);
    EXPECT_NEAR(analyser.window()[4095], 1.0f, 1e-6f);
    for (int i = 1; i < 4096; ++i) ASSERT_GT(analyser.window()[i], analyser.window()[i - 1]) << i;
}

TEST(MpxRecords, TheSpectrumReadsTheRawInput) {
    Displays d;
    EXPECT_EQ(d.mpx().ring(), &d.rawView);
    EXPECT_EQ(web::DisplayState::getSampleSpan(d.mpx()), 8192);
}

}  // namespace
