// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/DisplayRecords.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "core/Logger.h"
#include "demod/RealFft.h"
#include "params/PDisplayMeters.h"
#include "params/PWave.h"
#include "web/content/DenseTrace.h"
#include "web/content/DisplayMath.h"
#include "web/content/MeterRecords.h"
#include "web/content/OldSamples.h"
#include "web/content/OldSamplesView.h"

namespace web {
namespace {

// Turns capture-ring samples into the columns a browser display needs and writes them as update
// records. The writer for a parameter's type checks whether the client needs a record, then
// rasterises a scope trace or a spectrum, or passes meters on to their own writers. Both drawing
// paths share one sample buffer, one raster and a small store of finished pictures, so rendering
// and writing a record must finish before the next display starts. While current_ is set, the
// record takes that picture's stored words; while it is null, the columns are exported from the
// raster.
constexpr size_t kSampleBytes = size_t(DisplayState::kSampleCapacity + 2) * sizeof(float);

// Zeroed pages straight from the kernel (page-aligned): none becomes resident
// before a display request writes to it.
float* mapZeroedSamples() {
    void* pages = ::mmap(nullptr, kSampleBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<float*>(pages);
}

// The ring behind a display; null for a view of another kind.
OldSamples* ringOf(const PWave& display) {
    auto* view = dynamic_cast<OldSamplesView*>(display.ring());
    return view ? &view->ring() : nullptr;
}

// Copies count ring samples from position start on (wrapping at size) into
// out, times step.
void copyRing(const CaptureBuffer& buffer, int64_t size, int64_t start, int64_t count, int step, float* out) {
    // floorMod lets callers pass a start before position 0. With size 10, start -2 and count 5,
    // the first pass copies 2 samples from position 8 and the second copies 3 from position 0.
    int64_t at = floorMod(start, size);
    const float scale = float(step);
    for (int64_t done = 0; done < count;) {
        const int64_t stretch = std::min(count - done, size - at);
        const int32_t from = int32_t(at);
        float* to = out + done;
        if (step == 1) {
            // The sample scope's usual case: a plain copy, four loads in flight.
            int32_t i = 0;
            for (; i + 4 <= stretch; i += 4) {
                const float a = buffer.load(from + i), b = buffer.load(from + i + 1);
                const float c = buffer.load(from + i + 2), d = buffer.load(from + i + 3);
                to[i] = a;
                to[i + 1] = b;
                to[i + 2] = c;
                to[i + 3] = d;
            }
            for (; i < stretch; ++i) to[i] = buffer.load(from + i);
        } else {
            for (int32_t i = 0; i < stretch; ++i) to[i] = buffer.load(from + i) * scale;
        }
        done += stretch;
        at = 0;
    }
}

}  // namespace

// Only a failed allocation becomes a null result; since the function is noexcept, any other
// exception ends the process. The free writeDisplayRecord accepts the null state and then writes
// nothing.
std::unique_ptr<DisplayState> DisplayState::create(TessarelLogger::Logger* log) noexcept {
    try {
        return std::make_unique<DisplayState>(log);
    } catch (const std::bad_alloc&) {
        if (log)
            log->log(TessarelLogger::LevelError,
                     "Web displays: no memory for the display buffers; the scope, spectrum and meter widgets stay empty");
        return nullptr;
    }
}

// The loop fills every entry of drawn_, including the extra one at index kDrawnPictures that
// keepDrawn uses for oversized views. The word buffers are sized for the scope's 8 words per
// column, so 6 * kMpxWidthLimit has to fit in them too.
DisplayState::DisplayState(TessarelLogger::Logger* log)
    : displaySamples(mapZeroedSamples()), log_(log) {
    // The destructor does not run when a constructor throws, so the mapping has to be released by
    // hand here; the unique_ptr members free themselves.
    try {
        for (DrawnPicture& picture : drawn_) {
            picture.samples = std::make_unique<float[]>(size_t(kDrawnSampleLimit));
            picture.words = std::make_unique<uint16_t[]>(size_t(kScopeWidthLimit) * 8);
        }
    } catch (...) {
        ::munmap(displaySamples, kSampleBytes);
        throw;
    }
    // These start values are neutral for the max and min in putColumns: a column without red
    // leaves its neighbour's extent unchanged.
    std::fill_n(rasterRedTop, DisplayRaster::kColumns, 0);
    std::fill_n(rasterRedBottom, DisplayRaster::kColumns, DisplayRaster::kEmptyMin);
}

DisplayState::~DisplayState() { ::munmap(displaySamples, kSampleBytes); }

// The exchange lets a single caller through even when several arrive together. The flag is also
// set when there is no logger.
void DisplayState::warnOnce(std::atomic<bool>& said, int level, const char* text) {
    if (!said.exchange(true) && log_) log_->log(level, text);
}

// A negative time scale is a sample count given directly, so -512 means 512 samples. Otherwise it
// is seconds times the ring rate: 0.01 at 192000 gives about 1920. Without a ring the rate is 0
// and so is the span, which the renderers treat as nothing to draw.
int32_t DisplayState::getSampleSpan(const PWave& display) {
    const float t = display.timeScaleInForce();
    if (t < 0.0f) return integerPart(-t);
    const float rate = display.ring() ? float(display.ring()->ringRate()) : 0.0f;
    return integerPart(t * rate);
}

void writeDisplayRecord(DisplayState* state, Param& param, const UpdateEntry& entry, RecordOutput& out,
                        bool webReady) {
    if (state) state->writeDisplayRecord(param, entry, out, webReady);
}

// The type code picks the writer and the cast confirms the class; if the two disagree, no record
// is written.
void DisplayState::writeDisplayRecord(Param& param, const UpdateEntry& entry, RecordOutput& out, bool webReady) {
    switch (param.typeCode) {
        case TypeDisplayOne:
            if (auto* meter = dynamic_cast<PDisplayOne*>(&param)) writeDisplayOneRecord(*meter, entry, out);
            break;
        case TypeDisplayTwo:
            if (auto* meter = dynamic_cast<PDisplayTwo*>(&param)) writeDisplayTwoRecord(*meter, entry, out);
            break;
        case TypeDisplayDbs:
            if (auto* scale = dynamic_cast<PDisplayDbs*>(&param)) writeDisplayDbsRecord(*scale, entry, out);
            break;
        case TypeWave:
        case 23:
            if (auto* scope = dynamic_cast<PWave*>(&param)) writeScopeRecord(*scope, entry, out, webReady);
            break;
        case TypeMpx:
            if (auto* display = dynamic_cast<PMpx*>(&param)) writeMpxRecord(*display, entry, out, webReady);
            break;
        default:
            break;
    }
}

// ---- Scope

void DisplayState::writeScopeRecord(PWave& scope, const UpdateEntry& entry, RecordOutput& out, bool webReady) {
    const int width = std::clamp(entry.width(), 0, kScopeWidthLimit);
    const int height = std::clamp(entry.height(), 0, kScopeHeightLimit);
    // Handled before the early returns, so a new time scale takes effect even when no record
    // follows. The value is biased by 32768: 32768 gives a scale of 1, and 32769 is one step up.
    if (entry.has(5)) {
        // Each step is 31/30, in single precision.
        const int64_t steps = int64_t(entry.value(5)) - 32768;
        scope.setScopeTimeScale(std::pow(1.0333333f, float(steps)));
    }
    // Called before the forced test so that it runs for forced entries as well.
    const bool changed = takeClientChange(scope, entry.clientIndex);
    if (!entry.forced && !changed) return;
    if (width <= 0 || height <= 0) return;
    // Type 23 shares this record layout but draws no trace here: its columns are cleared, the
    // fourth word tells whether its display mode is nonzero, and the time scale word is 0.
    const auto* variant = scope.typeCode == TypeWave ? nullptr : dynamic_cast<const ScopeVariant*>(&scope);
    if (scope.typeCode == TypeWave)
        renderScopeColumns(entry.clientIndex, width, height, scope, entry.forced);
    else
        clearScopeColumns(width);

    const int first = scopeFirstColumn;
    const int columns = std::max(0, width - first);
    // The size must match what follows: 7 header words, then 8 words for each column from first to
    // width - 1. When first equals width, the record is a header alone.
    out.open(kKindWave, 7 + 8 * size_t(columns), entry.id(), entry.view());
    out.put(uint16_t(width));
    out.put(uint16_t(height));
    out.put(scope.isEnabled() && webReady ? 1 : 0);
    if (scope.typeCode == TypeWave)
        out.put(scope.isFullRedraw() ? 1 : 0);
    else
        out.put(variant && variant->displayMode() != 0 ? 1 : 0);
    out.put(uint16_t(scopeScroll));
    out.put(uint16_t(first));
    // The time scale travels in units of 1/2048, with a half added for rounding: 0.5 becomes
    // 1024.5 before the conversion.
    out.put(scope.typeCode == TypeWave ? integerWord(scope.timeScaleInForce() * 2048.0f + 0.5f) : uint16_t(0));
    putColumns(out, std::max(first, 0), width, 8);
}

void DisplayState::putColumns(RecordOutput& out, int first, int width, int wordsPerColumn) {
    // A stored picture is copied whole, ignoring first and width. This agrees with the size passed
    // to open because the key holds the dimensions and drawScopeColumns restores the picture's own
    // first column.
    if (current_) {
        std::memcpy(out.words + out.position, current_->words.get(), size_t(current_->wordCount) * sizeof(uint16_t));
        out.position += size_t(current_->wordCount);
        return;
    }
    if (first >= width) return;
    if (wordsPerColumn == 6) {
        raster.exportRasterColumns(first, width, false, out.words + out.position);
        out.position += 6 * size_t(width - first);
        return;
    }
    // Six level words and the two red words per column.
    uint16_t* words = out.words + out.position;
    // The stride of 8 leaves words 6 and 7 of each column free for the red pair filled in below.
    raster.exportRasterColumns(first, width, true, words, 8);
    for (int c = first; c < width; ++c) {
        // Each column's red extent is merged with that of its left neighbour, so column first also
        // reads column first - 1, which is not itself sent. Column 0 has no neighbour and uses
        // itself.
        const int left = c == 0 ? 0 : c - 1;
        uint16_t* red = words + 8 * (c - first) + 6;
        red[0] = uint16_t(std::max(rasterRedTop[left], rasterRedTop[c]));
        red[1] = uint16_t(std::min(rasterRedBottom[left], rasterRedBottom[c]));
    }
    out.position += 8 * size_t(width - first);
}

// Puts the scope in its empty state: no stored picture, no scroll, and all columns sent. The early
// returns in the render methods rely on this to produce a blank picture. Four columns beyond the
// width are cleared too, with the red arrays bounded by kColumns.
void DisplayState::clearScopeColumns(int width) {
    current_ = nullptr;
    scopeScroll = 0;
    scopeFirstColumn = 0;
    raster.clearRasterColumns(width + 4);
    std::fill_n(rasterRedBottom, std::min(width + 4, DisplayRaster::kColumns), DisplayRaster::kEmptyMin);
    std::fill_n(rasterRedTop, std::min(width + 4, DisplayRaster::kColumns), 0);
}

// The cheap fields are compared first, and equal sample counts bound the final memcmp. The scales
// are compared as bytes, so a NaN matches an identical NaN. The key's samples come in through
// from; its own buffer is not used.
bool DisplayState::DrawnPicture::decides(const DrawnPicture& key, const float* from) const {
    return kind == key.kind && width == key.width && height == key.height && span == key.span &&
           keep == key.keep && std::memcmp(scale, key.scale, sizeof scale) == 0 &&
           sampleCount == key.sampleCount &&
           std::memcmp(samples.get(), from, size_t(sampleCount) * sizeof(float)) == 0;
}

// On a match, current_ points at the picture, so putColumns sends its words without drawing again.
// Views above kDrawnSampleLimit are not searched for, as their samples are never stored.
const DisplayState::DrawnPicture* DisplayState::findDrawn(const DrawnPicture& key, const float* samples) {
    if (key.sampleCount > kDrawnSampleLimit) return nullptr;
    for (int i = 0; i < kDrawnPictures; ++i) {
        DrawnPicture& picture = drawn_[i];
        if (picture.decides(key, samples)) {
            picture.lastUse = ++uses_;
            current_ = &picture;
            return current_;
        }
    }
    return nullptr;
}

// Claims the least recently used entry, or the extra one when there are too many samples to store.
// The caller must still fill in words and wordCount, and must clear current_ before exporting from
// the raster, because this method points current_ at the entry while it is empty.
DisplayState::DrawnPicture& DisplayState::keepDrawn(const DrawnPicture& key, const float* samples) {
    ++draws_;
    DrawnPicture* place = &drawn_[kDrawnPictures];
    if (key.sampleCount <= kDrawnSampleLimit) {
        place = &drawn_[0];
        for (int i = 1; i < kDrawnPictures; ++i)
            if (drawn_[i].lastUse < place->lastUse) place = &drawn_[i];
        // Copied before any drawing, because the spectrum path overwrites the shared sample buffer
        // with its window and transform.
        std::memcpy(place->samples.get(), samples, size_t(key.sampleCount) * sizeof(float));
        place->kind = key.kind;
    } else {
        place->kind = 0;  // never found
    }
    place->width = key.width;
    place->height = key.height;
    place->span = key.span;
    place->keep = key.keep;
    std::memcpy(place->scale, key.scale, sizeof place->scale);
    place->sampleCount = key.sampleCount;
    place->lastUse = ++uses_;
    place->wordCount = 0;
    current_ = place;
    return *place;
}

void DisplayState::renderScopeColumns(int client, int width, int height, PWave& scope, bool forced) {
    clearScopeColumns(width);
    const int32_t n = getSampleSpan(scope);
    OldSamples* ring = ringOf(scope);
    // Nothing to show yet (no rate before the stream settings) or no ring of ours.
    if (n < 1 || !ring) return;
    if (n > kSampleCapacity) {
        warnOnce(spanWarned_, TessarelLogger::LevelWarning,
                 "Web displays: a scope view longer than the display buffer is not drawn");
        // Makes the record carry no columns, since none were drawn.
        scopeFirstColumn = width;
        return;
    }
    renderScopeView(client, width, height, scope, forced, *ring, n);
}

void DisplayState::renderScopeView(int client, int width, int height, PWave& scope, bool forced,
                                   OldSamples& ring, int32_t n) {
    const int slot = client + scope.clientOffset();
    if (!scope.ensureCaptureCapacity(client, scope.delayedView() ? 0.1f : 0.0f, n)) return;
    // Must come before the reads below: it sets this slot's view offset and adds the newly shown
    // samples to its counter.
    positionScopeView(scope, client, n, ring);

    int32_t k = -1;
    // k is the number of samples that entered the view since the last unforced draw, or -1 for a
    // full draw. Reading resets the counter; a forced draw leaves both the counter and the redraw
    // request as they are.
    if (!forced) {
        const int32_t count = ring.scopeSamplesSinceTrigger(slot).load();
        k = count > 0 ? count : -1;
        ring.scopeSamplesSinceTrigger(slot).store(0);
        if (scope.redrawRequest.exchange(0) != 0) k = -1;
    }
    const float pps = float(width - 1) / float(std::max(1, n));
    // base is the number of samples still on the client's old picture. With n = 1000 and k = 100
    // it is 900; at width 501 there are 0.5 pixels per sample, the margin is 6 samples, and keep
    // becomes 894.
    int32_t base = n - k;
    if (scope.isFullRedraw() || k <= 0 || k >= n) base = 0;
    // Three pixels of margin join the new part to the old picture.
    const int32_t margin = pps > 0.0f ? integerPart(3.0f / pps + 0.5f) : 0;
    const int32_t keep = pps > 0.0f ? std::max(0, base - margin) : 0;

    const float rate = ring.ringRate.load();
    const float offset = scope.viewOffset(slot).load();
    int64_t end = int64_t(ring.readPosition(slot).load()) - integerPart(rate * offset + 0.5f);
    // A view without an offset would end right at the read position, so it is held kViewGap
    // samples further back, scaled by the oversampling.
    if (offset == 0.0f) end -= int64_t(kViewGap) * ring.oversampling;
    // One sample before keep is fetched as well, because the first new line starts from it.
    const int64_t from = std::max(0, keep - 1);
    CaptureBuffer* buffer = ring.acquireBuffer(slot);
    if (ring.beginSampleAccess()) {
        // The smaller of the two sizes keeps every index inside the buffer actually held.
        const int64_t size = std::min<int64_t>(ring.capacity.load(), buffer->slots);
        // Sample i of the view stays at displaySamples[i] even when only the tail is copied, so
        // drawing can use view indices directly.
        copyRing(*buffer, size, end - n + from, n - from, ring.oversampling, displaySamples + from);
    }
    ring.endSampleAccess();
    ring.releaseBuffer(buffer, slot);
    drawScopeColumns(width, height, n, keep);
}

// Chooses where the view ends. A linked scope takes the offset its master last stored, a window
// over 0.1 s shows the newest samples, and a shorter one is centred on a peak of the smoothed
// signal so that a repeating wave stands still. It then counts how far the view end has moved,
// which lets renderScopeView draw just the new part.
void DisplayState::positionScopeView(PWave& scope, int client, int32_t n, OldSamples& ring) {
    const int slot = client + scope.clientOffset();
    const float rate = ring.ringRate.load();
    const float rateOrOne = std::max(1.0f, rate);
    const int64_t read = ring.readPosition(slot).load();
    scope.viewOffset(slot).store(0.0f);

    CaptureBuffer* buffer = nullptr;
    int64_t size = 0;
    int64_t offsetSamples = 0;
    if (PWave* master = scope.linked()) {
        const float offset = master->viewOffset(client + master->clientOffset()).load();
        scope.viewOffset(slot).store(offset);
        offsetSamples = integerPart(offset * rateOrOne);
        size = ring.capacity.load();
    } else {
        buffer = ring.acquireBuffer(slot);
        size = std::min<int64_t>(ring.capacity.load(), buffer->slots);
        if (float(n) / rateOrOne > 0.1f) {
            ring.scopeTriggerLevel(slot).store(0.0f);
        } else {
            const int step = ring.oversampling;
            // The peak search starts a quarter window after the end of the previous one.
            int64_t searchStart = floorMod(int64_t(ring.scopeSearchIndex(slot).load()) + n / 4, size);
            const int64_t delay = scope.delayedView() ? integerPart(0.1f * rate) : 0;
            // Ending at least n samples before the read position leaves room for the half window
            // that follows the peak.
            const int64_t searchEnd = floorMod(read - std::max<int64_t>(delay, n) - int64_t(kViewGap) * step, size);
            // Equals 56.25 / n, capped at 0.25: 1000 samples give 0.05625, and the cap applies up
            // to n = 225. Longer windows are therefore smoothed more.
            const float alpha = std::min(0.25f, (2400.0f / float(n)) * 0.0234375f);
            float state = ring.scopeTriggerLevel(slot).load();
            int64_t best = floorMod(ring.scopeSearchIndex(slot).load(), size);
            // The wrapped distance is also large when too few samples have arrived and the end
            // lies just before the start: 600 to 590 in a ring of 1000 gives 990. Setting all
            // three positions equal makes both loops below run zero times.
            if (floorMod(searchEnd - searchStart, size) > size / 2) {
                // The ring moved too far: no search.
                searchStart = searchEnd;
                best = searchEnd;
            }
            if (PWave::kFullRedrawLimit > scope.timeScale()) {
                // Runs the filter over the skipped quarter window without looking for a peak, so
                // its state stays continuous up to searchStart.
                for (int64_t p = best; p != searchStart; p = p + 1 == size ? 0 : p + 1)
                    state = state * (1.0f - alpha) + buffer->load(int32_t(p)) * alpha;
                float peak = 0.0f;
                for (int64_t p = searchStart; p != searchEnd; p = p + 1 == size ? 0 : p + 1) {
                    state = state * (1.0f - alpha) + buffer->load(int32_t(p)) * alpha;
                    // With >= the latest of equal peaks wins. If the smoothed signal stays below
                    // zero, best remains at the previous search index.
                    if (state >= peak) {
                        peak = state;
                        best = p;
                    }
                }
            }
            // A sample that is not finite would poison the filter for good.
            if (!std::isfinite(state)) state = 0.0f;
            ring.scopeSearchIndex(slot).store(int32_t(searchEnd));
            ring.scopeTriggerLevel(slot).store(state);
            // Half a window after the peak puts the peak in the middle of the view.
            const int64_t viewEnd = best + n / 2;
            offsetSamples = read - viewEnd;
            // The peak may lie before the ring's wrap: with size 1000, read 100 and viewEnd 950,
            // -850 becomes 150 samples back.
            if (offsetSamples < 0) offsetSamples = floorMod(offsetSamples, size);
        }
    }

    // New-sample accounting.
    const int32_t writePosition = ring.writeIndex.load();
    // Each wrap adds a full ring: from index 900 to 100 with one wrap in a ring of 1000 is 200
    // samples. Beyond half a ring the movement is no longer trusted, and -1 makes renderScopeView
    // draw everything.
    const int64_t written = int64_t(writePosition) - ring.scopeLastWriteIndex.load() +
                            int64_t(ring.wrapCount.exchange(0)) * size;
    ring.scopeLastWriteIndex.store(writePosition);
    if (written > size / 2) {
        ring.scopeTriggerIndex(slot).store(-1);
        ring.scopeSamplesSinceTrigger(slot).store(-1);
    } else {
        const int64_t end = read - offsetSamples;
        int64_t moved = end - ring.scopeTriggerIndex(slot).load();
        if (moved < 0) moved += size;
        ring.scopeTriggerIndex(slot).store(int32_t(end));
        const int64_t count = ring.scopeSamplesSinceTrigger(slot).load();
        // A counter at -1 stays there through further calls until an unforced draw in
        // renderScopeView resets it to 0.
        const bool invalid = end < 0 || moved < 0 || count < 0 || count + moved > INT32_MAX;
        ring.scopeSamplesSinceTrigger(slot).store(invalid ? -1 : int32_t(count + moved));
    }

    if (buffer) {
        ring.releaseBuffer(buffer, slot);
        // Stored in seconds, using the same rate floor as above. Linked scopes read this value,
        // and renderScopeView turns it back into samples.
        scope.viewOffset(slot).store(float(offsetSamples) / rateOrOne);
    }
}

void DisplayState::drawScopeColumns(int width, int height, int32_t n, int32_t keep) {
    const int32_t from = std::max(0, keep - 1);
    DrawnPicture key;
    key.kind = kKindWave;
    key.width = width;
    key.height = height;
    key.span = n;
    key.keep = keep;
    key.sampleCount = n - from;
    // A repeated view needs its scroll and first column back too, since the record header sends
    // them.
    if (const DrawnPicture* kept = findDrawn(key, displaySamples + from)) {
        scopeScroll = kept->scroll;
        scopeFirstColumn = kept->firstColumn;
        return;
    }
    DrawnPicture& picture = keepDrawn(key, displaySamples + from);
    const ScopePlacement placement = drawScopeTrace(raster, displaySamples, width, height, n, keep);
    scopeScroll = placement.scroll;
    scopeFirstColumn = placement.firstColumn;
    picture.scroll = placement.scroll;
    picture.firstColumn = placement.firstColumn;
    // keepDrawn has set current_ to this still empty picture; putColumns must see null to export
    // from the raster.
    current_ = nullptr;
    RecordOutput words{picture.words.get(), 0};
    putColumns(words, std::max(0, placement.firstColumn), width, 8);
    picture.wordCount = int32_t(words.position);
    current_ = &picture;
}

// Needs n of at least 1 and keep below n. Samples from keep on are drawn, joined to sample keep -
// 1 of the old picture. At height 140 the margins are 20 rows, the band is 100 and zero lies at
// row 69.
ScopePlacement drawScopeTrace(DisplayRaster& raster, const float* samples, int width, int height, int32_t n,
                              int32_t keep, int denseLanes) {
    const int margin = height / 7;
    const int band = height - 2 * margin;
    TraceCanvas canvas;
    canvas.yScale = float(band - 1) / 65536.0f;
    canvas.mid = float(margin + (band - 1) / 2);
    canvas.pps = float(width - 1) / float(std::max(1, n));
    canvas.lowest = float(std::max(0, height - 2));
    canvas.centre = float(height / 2);
    canvas.width = width;
    const float pps = canvas.pps;
    ScopePlacement placement;
    // With width 501, n 1000 and keep 894, this gives 501 - (447 + 4) = 50 pixels, which is what
    // 100 new samples take up.
    placement.scroll = width - (integerPart(float(keep) * pps + 0.5f) + 4);
    // Rounds up, to 447 in the same example, so columns 447 to 500 are sent. The product is taken
    // in 64 bits because width times keep may exceed 32.
    placement.firstColumn = int32_t((int64_t(width - 1) * keep + n - 1) / n);

    DisplayRaster::Tracer tracer(raster);
    const double perPps = pps > 0.0f ? 1.0 / double(pps) : 0.0;
    // Long views on narrow canvases go the dense way from where it may start.
    const int32_t dense = denseTraceStart(canvas, keep);
    const int32_t end = std::min(n, dense);
    const int32_t start = std::max(0, keep - 1);
    float x0 = float(start) * pps;
    float y0 = traceRowOf(canvas, samples[start]);
    const bool rowsNear = canvas.lowest < 0x1p20f;
    bool startPending = false;  // sample (x0, y0) not plotted yet
    for (int32_t i = keep; i < end; ++i) {
        // Computed from the index rather than summed, so rounding errors do not build up along a
        // long view.
        const float x = float(i) * pps;
        const float y = traceRowOf(canvas, samples[i]);
        if (i > 0) {
            const float rise = y - y0;
            // Taking the larger of the two distances keeps each step within one pixel both ways:
            // 0.5 across and 10 down becomes 10 steps of one row.
            const float steps = std::max(pps, std::fabs(rise));
            if (steps > 1.0f) {
                // Below one column per sample steps is |rise|, a row difference:
                // the line runs between two rows of the canvas from x0 < width - 1.
                if (pps < 1.0f) {
                    tracer.steepLine(x0, y0, pps, perPps, rise, static_cast<int32_t>(steps), startPending);
                    startPending = false;
                } else
                    tracer.line(x0, y0, pps / steps, rise / steps, integerPart(steps));
            }
        }
        // Inside: x below width - 1, y between 0 and the lowest row. On the
        // rows plotNear takes a sample waits for the line that follows it,
        // which often begins in the same cell group.
        if (startPending) tracer.plotNear(x0, y0);
        startPending = rowsNear;
        if (!rowsNear) tracer.plotInside(x, y);
        x0 = x;
        y0 = y;
    }
    // The last sample has no following line to plot it, so it is flushed here before the dense
    // part takes over.
    if (startPending) tracer.plotNear(x0, y0);
    if (dense < n) traceDenseSamples(raster, tracer, canvas, samples, dense, n, denseLanes);
    return placement;
}

// ---- MPX spectrum

void DisplayState::writeMpxRecord(PMpx& display, const UpdateEntry& entry, RecordOutput& out, bool webReady) {
    // Compared unsigned: a negative request takes the largest size.
    const uint32_t width = std::min(uint32_t(entry.width()), kMpxWidthLimit);
    const uint32_t height = std::min(uint32_t(entry.height()), kMpxHeightLimit);
    const bool changed = takeClientChange(display, entry.clientIndex);
    if (!entry.forced && !changed) return;
    if (width == 0 || height == 0) return;
    renderSpectrumColumns(entry.clientIndex, int(width), int(height), display);
    out.open(kKindMpx, 3 + 6 * size_t(width), entry.id(), entry.view());
    out.put(uint16_t(width));
    out.put(uint16_t(height));
    out.put(display.isEnabled() && webReady ? 1 : 0);
    putColumns(out, 0, int(width), 6);
}

void DisplayState::renderSpectrumColumns(int client, int width, int height, PMpx& display) {
    current_ = nullptr;
    raster.clearRasterColumns(width);
    const int32_t n = getSampleSpan(display);
    OldSamples* ring = ringOf(display);
    if (!ring || n < 2) return;
    // The nearest power of two is found through the logarithm, then checked exactly: 4096 gives
    // order 12 and passes, while 1000 gives 10, and 1024 differs from it. A rejected span leaves
    // the cleared raster as an empty picture.
    const int order = integerPart(std::log(double(n)) / 0.6931471805599453 + 0.5);
    // The window and the buffer serve one transform size; the transform must exist.
    if (order > BlackmanHarris::kMaxOrder || (1 << order) != n) return;
    if (!realfft::isSetUp(order)) {
        warnOnce(transformWarned_, TessarelLogger::LevelError,
                 "Web displays: the spectrum transform is not set up; the MPX display stays empty");
        return;
    }
    const int step = ring->oversampling;
    // The transform reads samples that are step positions apart, so both the span and the gap are
    // multiplied by step.
    const int64_t start = int64_t(ring->readPosition(client).load()) - (int64_t(n) + kViewGap) * step;
    CaptureBuffer* buffer = ring->acquireBuffer(client);
    if (ring->beginSampleAccess()) {
        const int64_t size = std::min<int64_t>(ring->capacity.load(), buffer->slots);
        if (step == 1) {
            copyRing(*buffer, size, start, n, step, displaySamples);
        } else {
            int64_t p = floorMod(start, size);
            for (int32_t i = 0; i < n; ++i, p = floorMod(p + step, size))
                displaySamples[i] = buffer->load(int32_t(p)) * float(step);
        }
    }
    ring->endSampleAccess();
    ring->releaseBuffer(buffer, client);

    const float rate = ring->ringRate.load();
    DrawnPicture key;
    key.kind = kKindMpx;
    key.width = width;
    key.height = height;
    key.span = n;
    // These values shape the frequency axis but do not show in the samples, so they have to be
    // part of the key.
    key.scale[0] = float(display.topFrequency);
    key.scale[1] = rate;
    key.scale[2] = float(step);
    key.sampleCount = n;
    if (findDrawn(key, displaySamples)) return;
    DrawnPicture& picture = keepDrawn(key, displaySamples);
    current_ = nullptr;

    analyser.setSize(order);
    const float* window = analyser.window();
    // The window is symmetric, so one half of the table serves both ends.
    for (int j = 0; j < n / 2; ++j) {
        displaySamples[j] *= window[j];
        displaySamples[n - 1 - j] *= window[j];
    }
    realfft::forward(order, displaySamples);

    const float ratio = float(display.topFrequency) / std::max(1.0f, rate / float(step));
    // The cap of 0.5 keeps 2 * i + 1 inside the n transformed values. With n 4096, a top frequency
    // of 48000 and 192000 samples per second, the ratio is 0.25 and 1024 bins are shown.
    const int32_t bins = integerPart(float(n) * std::min(0.5f, ratio));
    const float g = float(width - 1) / float(std::max(1, bins));
    // Limits the points between two bins. Below half a pixel per bin it is at most 1, and the bins
    // are plotted without joining lines.
    const int32_t u = integerPart(4.0f * g);
    const float bottom = float(height) - 1.1f;
    float before2 = 0.0f, before1 = 0.0f;
    float x = 0.0f, yPrevious = 0.0f;
    for (int32_t i = 0; i < bins; ++i) {
        const float re = displaySamples[2 * i];
        const float im = displaySamples[2 * i + 1];
        float magnitude = 0.5f * std::sqrt(re * re + im * im);
        // Written as a negated range so that NaN, which fails every comparison, is zeroed along
        // with huge values.
        if (!(magnitude >= 0.0f && magnitude <= 4294967296.0f)) magnitude = 0.0f;
        // Each bin shows itself and its two predecessors.
        const float sum = before2 + before1 + magnitude;
        before2 = before1;
        before1 = magnitude;
        // A sum of 1.1e8 lies at the top edge, and each factor of ten below it moves the point
        // down 0.222 of the height, so the full height covers 4.5 powers of ten. The tiny addend
        // keeps the logarithm finite for silence.
        const float level = -0.09650988f * std::log(sum / 1.1e8f + 1e-35f);
        const float y = std::min(bottom, float(height) * std::min(2.0f, std::max(0.0f, level)));
        if (i > 0) x += g;
        if (u > 1 && i > 0) {
            const float dy = y - yPrevious;
            // With g = 2, u is 8: a jump of 30 rows is drawn as 8 points 3.75 rows apart, so steep
            // lines are dotted rather than solid.
            const float steps = std::min(float(u), std::max(g, std::fabs(dy)));
            if (steps > 1.0f) {
                float xi = x - g, yi = yPrevious;
                for (int32_t j = integerPart(steps); j > 0; --j) {
                    xi += g / steps;
                    yi += dy / steps;
                    raster.plotRasterPoint(xi, yi);
                }
            }
        }
        raster.plotRasterPoint(x, y);
        yPrevious = y;
    }
    RecordOutput words{picture.words.get(), 0};
    putColumns(words, 0, width, 6);
    picture.wordCount = int32_t(words.position);
    // Set after the export, so that writeMpxRecord copies these finished words.
    current_ = &picture;
}

}  // namespace web
