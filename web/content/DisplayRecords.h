// SPDX-License-Identifier: GPL-3.0-or-later
// The server-drawn displays: the scope (WAVE records), the MPX spectrum (MPX
// records) and the level meters, behind one entry point for the update
// handler's type codes 19 to 24. DisplayState is the server's display state:
// the shared raster, the shared sample buffer, the spectrum window and the
// last few drawn pictures. The server makes it once at start, before any
// worker runs, and a request uses it only under the server lock. A record
// carries only what its own display drew from its own samples: a display
// with nothing to draw sends empty columns, never what another left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/AlignedNew.h"
#include "web/content/BlackmanHarris.h"
#include "web/content/DisplayRaster.h"
#include "web/content/WidgetRecord.h"

class Param;
class PWave;
class PMpx;
class OldSamples;
namespace TessarelLogger {
class Logger;
}

namespace web {

inline constexpr uint16_t kKindWave = WidgetType::WAVE;
inline constexpr uint16_t kKindMpx = WidgetType::MPX;

// A second scope kind (type code 23) that is never drawn here: its record
// carries empty columns (it has no samples of its own) and this display mode.
class ScopeVariant {
public:
    virtual ~ScopeVariant() = default;
    virtual uint8_t displayMode() const = 0;
};

class DisplayState : public AlignedNew<DisplayState> {
public:
    static constexpr int64_t kSampleCapacity = 8'448'000;  // floats of displaySamples
    static constexpr int kScopeWidthLimit = 2048;
    static constexpr int kScopeHeightLimit = 2047;
    static constexpr uint32_t kMpxWidthLimit = 1024;
    static constexpr uint32_t kMpxHeightLimit = 1023;
    static constexpr int kSpectrumOrder = 13;
    static constexpr int kViewGap = 256;         // samples kept clear of the write position
    static constexpr int kDrawnPictures = 4;         // pictures kept for other clients' identical requests
    static constexpr int32_t kDrawnSampleLimit = 65536;  // longer views are drawn for each request

    // The set-up hook of the server's start: the state, or null (with one
    // error line) when its memory cannot be had. log may be null.
    static std::unique_ptr<DisplayState> create(TessarelLogger::Logger* log) noexcept;

    explicit DisplayState(TessarelLogger::Logger* log = nullptr);  // throws std::bad_alloc
    ~DisplayState();
    DisplayState(const DisplayState&) = delete;
    DisplayState& operator=(const DisplayState&) = delete;

    // One entry of type 19 to 24 (others write nothing): the record without
    // its terminator, or nothing.
    void writeDisplayRecord(Param& param, const UpdateEntry& entry, RecordOutput& out, bool webReady);

    // The renders, for a client index 0..30. Under the settings lock, as every
    // update request is: no two renders of a scope's client view overlap.
    void renderScopeColumns(int client, int width, int height, PWave& scope, bool forced);
    void renderSpectrumColumns(int client, int width, int height, PMpx& display);
    // Ring samples across the display's view (its master's time scale for a linked scope).
    static int32_t getSampleSpan(const PWave& display);
    // Pictures drawn so far (a request answered from a kept picture draws none).
    uint64_t drawCount() const { return draws_; }

    DisplayRaster raster;
    int32_t rasterRedTop[DisplayRaster::kColumns];
    int32_t rasterRedBottom[DisplayRaster::kColumns];
    int32_t scopeScroll = 0;
    int32_t scopeFirstColumn = 0;
    float* const displaySamples;  // kSampleCapacity + 2 floats, zero at first, page-aligned
    BlackmanHarris analyser;

private:
    // One drawn picture: what decided it (the kind, the canvas, the span, the
    // first new sample, the spectrum's scale and the samples themselves) and
    // the column words it gave, from its first column on.
    struct DrawnPicture {
        uint16_t kind = 0;  // 0: nothing kept
        int32_t width = 0, height = 0, span = 0, keep = 0;
        float scale[3] = {};
        int32_t sampleCount = 0;
        std::unique_ptr<float[]> samples;
        int32_t scroll = 0, firstColumn = 0;
        int32_t wordCount = 0;
        std::unique_ptr<uint16_t[]> words;
        uint64_t lastUse = 0;
        bool decides(const DrawnPicture& key, const float* from) const;
    };

    void writeScopeRecord(PWave& scope, const UpdateEntry& entry, RecordOutput& out, bool webReady);
    void writeMpxRecord(PMpx& display, const UpdateEntry& entry, RecordOutput& out, bool webReady);
    void renderScopeView(int client, int width, int height, PWave& scope, bool forced, OldSamples& ring,
                         int32_t n);
    void positionScopeView(PWave& scope, int client, int32_t n, OldSamples& ring);
    void drawScopeColumns(int width, int height, int32_t n, int32_t keep);
    void clearScopeColumns(int width);
    // The kept picture for key and these samples (made current), or null.
    const DrawnPicture* findDrawn(const DrawnPicture& key, const float* samples);
    // Keeps key and its samples in the least recently used place (or in the
    // scratch picture when too long to keep) and makes it current.
    DrawnPicture& keepDrawn(const DrawnPicture& key, const float* samples);
    // The current picture's column words into out, or the raster's (cleared: empty) when none.
    void putColumns(RecordOutput& out, int first, int width, int wordsPerColumn);
    void warnOnce(std::atomic<bool>& said, int level, const char* text);

    DrawnPicture drawn_[kDrawnPictures + 1];  // the last one is the scratch
    const DrawnPicture* current_ = nullptr;     // the picture of the render in hand
    uint64_t draws_ = 0;
    uint64_t uses_ = 0;
    TessarelLogger::Logger* const log_;
    std::atomic<bool> spanWarned_{false};
    std::atomic<bool> transformWarned_{false};
};

// Where a scope render's columns go: the record's scroll and first column.
struct ScopePlacement {
    int32_t scroll = 0;
    int32_t firstColumn = 0;
};

// Draws the scope trace of samples[0 .. n - 1] (n >= 1) into levels 1 to 3 of
// raster (cleared by the caller) on a width x height canvas, from keep (the
// first new sample; 0 for the whole span) on. denseLanes: as traceDenseSamples.
ScopePlacement drawScopeTrace(DisplayRaster& raster, const float* samples, int width, int height, int32_t n,
                              int32_t keep, int denseLanes = 0);

// The update handler's call: nothing when the state could not be made.
void writeDisplayRecord(DisplayState* state, Param& param, const UpdateEntry& entry, RecordOutput& out,
                        bool webReady);

}  // namespace web
