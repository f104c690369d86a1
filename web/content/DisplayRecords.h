// SPDX-License-Identifier: GPL-3.0-or-later
// The server-drawn displays: the scope (WAVE records), the MPX spectrum (MPX
// records) and the level meters, behind one entry point for the update
// handler's type codes 19 to 24. DisplayState is the server's display state:
// the shared raster, the shared sample buffer and the spectrum window. The
// server makes it once at start, before any worker runs, and a request uses
// it only under the server mutex.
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

inline constexpr uint16_t kKindWave = 1;
inline constexpr uint16_t kKindMpx = 2;

// A second scope kind (type code 23) that is never drawn here: its record
// carries the raster as the last render left it and this display mode.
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
    static constexpr int kMutexWaitMs = 500;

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

    // The renders, for a client index 0..30.
    void renderScopeColumns(int client, int width, int height, PWave& scope, bool forced);
    void renderSpectrumColumns(int client, int width, int height, PMpx& display);
    // Ring samples across the display's view (its master's time scale for a linked scope).
    static int32_t getSampleSpan(const PWave& display);

    DisplayRaster raster;
    int32_t rasterRedTop[DisplayRaster::kColumns];
    int32_t rasterRedBottom[DisplayRaster::kColumns];
    int32_t scopeScroll = 0;
    int32_t scopeFirstColumn = 0;
    float* const displaySamples;  // kSampleCapacity + 2 floats, 64-byte aligned
    BlackmanHarris analyser;

private:
    void writeScopeRecord(PWave& scope, const UpdateEntry& entry, RecordOutput& out, bool webReady);
    void writeMpxRecord(PMpx& display, const UpdateEntry& entry, RecordOutput& out, bool webReady);
    void renderScopeLocked(int client, int width, int height, PWave& scope, bool forced, OldSamples& ring,
                           int32_t n);
    void positionScopeView(PWave& scope, int client, int32_t n, OldSamples& ring);
    void drawScopeColumns(int width, int height, int32_t n, int32_t keep);
    void warnOnce(std::atomic<bool>& said, int level, const char* text);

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
// first new sample; 0 for the whole span) on.
ScopePlacement drawScopeTrace(DisplayRaster& raster, const float* samples, int width, int height, int32_t n,
                              int32_t keep);

// The update handler's call: nothing when the state could not be made.
void writeDisplayRecord(DisplayState* state, Param& param, const UpdateEntry& entry, RecordOutput& out,
                        bool webReady);

}  // namespace web
