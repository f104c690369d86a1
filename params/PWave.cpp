// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PWave.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "params/ParamSlider.h"

// Keeps a scope's time scale and decides for each client when enough signal has passed to draw
// again. A linked scope takes scale, news and redraw rule from its master, so the master's
// takeChanged has to run first for a client, or the linked scope follows the previous verdict.
// takeChanged replaces the base test: it compares ring positions and scales and does not consume
// the valueChanged flags.
PWave::PWave(Application* ownerApp, int32_t paramId, SampleHistoryView* ring, float timeScale, PWave* linked,
             bool fullRedraw, int clientOffset, SampleHistoryView* second)
    : Param(ownerApp, paramId, TypeWave),
      timeScale_(timeScale),
      linked_(linked),
      ring_(ring),
      second_(second),
      fullRedraw_(fullRedraw),
      clientOffset_(clientOffset) {
    // No scale in the settable range equals -1, so a client's first takeChanged finds a difference
    // and reports news.
    for (auto& position : lastPosition_) position.store(-1);
    for (auto& seen : lastTimeScale_) seen.store(-1.0f);
    templates.add("", ConversionKind::None, paramId);
}

float PWave::timeScaleInForce() const noexcept {
    return linked_ ? linked_->timeScaleInForce() : timeScale_.load();
}

bool PWave::setTimeScale(float timeScale) {
    if (std::isnan(timeScale)) return false;
    if (timeScale_.exchange(timeScale) == timeScale) return false;
    redrawRequest.store(1);
    raiseChangeFlags();
    return true;
}

bool PWave::setScopeTimeScale(float factor) {
    if (linked_) {
        const bool changed = linked_->setScopeTimeScale(factor);
        if (changed) redrawRequest.store(1);
        return changed;
    }
    const float current = timeScale_.load();
    float scaled = std::min(kMaxTimeScale, factor * current);
    // std::min returns kMaxTimeScale when the product is NaN. Putting the NaN back makes the
    // comparisons below fail, which leaves the scale alone.
    if (std::isnan(factor * current)) scaled = factor * current;
    // 2.5 s doubled gives 5.0, taken as 6.4, from which halving runs 3.2, 1.6, 0.8.
    if (scaled > 4.9f && scaled < 5.1f) scaled = 6.4f;
    bool changed = false;
    if (scaled < kMinTimeScale) {
        // A PMpx holds -8192, so halving gives -4096 and ends here with nothing changed.
        if (typeCode == TypeMpx) return false;
        scaled = kMinTimeScale;
        changed = true;
    }
    if (scaled >= kMinTimeScale && scaled < 12.5f && scaled != current) changed = setTimeScale(scaled) || changed;
    if (changed) redrawRequest.store(1);
    return changed;
}

void PWave::restore(RestoreKind) { setScopeTimeScale(0.5f); }

// A client index with the offset added; -1 when that leaves the per-client slots.
int PWave::slotOf(int client) const noexcept {
    const int slot = client + clientOffset_;
    return client >= 0 && client < kParamClients && slot >= 0 && slot < kClientSlots ? slot : -1;
}

bool PWave::lastNews(int client) const noexcept {
    const int slot = slotOf(client);
    return slot >= 0 && news_[slot].load() != 0;
}

bool PWave::takeChanged(int client, int) {
    const int slot = slotOf(client);
    if (slot < 0) return false;
    bool moved = false;
    if (linked_) {
        moved = linked_->lastNews(client);
    } else if (ring_) {
        const int64_t position = ring_->readPosition(slot);
        int64_t distance = position - lastPosition_[slot].load();
        // The position wraps at the capacity: from 900 to 100 in a ring of 1000 is -800, corrected
        // to 200.
        if (distance < 0) distance += ring_->capacity();
        const double span = std::fabs(std::clamp(timeScale_.load(), -kNewsSpan, kNewsSpan));
        // For 10 s at 48000 samples per second the span is held at 0.03333 s, so more than 1599
        // samples must arrive.
        const double threshold = std::trunc(span * ring_->ringRate());
        moved = double(distance) > threshold;
        // Kept only on news, so that short advances add up until they pass the threshold.
        if (moved) lastPosition_[slot].store(position);
    }
    news_[slot].store(moved ? 1 : 0);
    const float inForce = timeScaleInForce();
    if (lastTimeScale_[slot].exchange(inForce) != inForce) {
        redrawRequest.store(1);
        return true;
    }
    return moved;
}

bool PWave::isFullRedraw() const {
    if (linked_) return linked_->isFullRedraw();
    if (!fullRedraw_) return false;
    const double t = timeScale_.load();
    const double rate = ring_ ? ring_->ringRate() : 0.0;
    // A negative scale is already a sample count. At a rate of 48000, 0.05 s gives 2400 samples
    // and passes both tests; 0.08 s passes the first but exceeds kFullRedrawLimit.
    const double samples = t < 0.0 ? -std::trunc(t) : std::trunc(t * rate);
    if (samples / std::max(1.0, rate) > 0.1) return false;
    return t <= kFullRedrawLimit;
}

bool PWave::ensureOne(SampleHistoryView* ring, float seconds, int samples) {
    if (!ring) return false;
    const double rate = ring->ringRate();
    const int64_t shown = std::max(samples, 0);
    int64_t delay = 0;
    if (double(shown) / std::max(rate, 1.0) <= 0.1) {
        const double extra = std::trunc(rate * double(seconds));
        // Bad or absurd inputs ask for nothing extra rather than overflowing.
        if (std::isfinite(extra) && extra > 0.0) delay = int64_t(std::min(extra, 1e15));
    }
    // With oversampling 4, 2400 samples and 0.5 s of delay at 48000: 262144 + 2400 + 24000 =
    // 288544.
    const int64_t need = int64_t(std::max(ring->oversampling(), 0)) * 65536 + shown + delay;
    ring->requestCapacity(need);
    return need <= ring->capacity();
}

bool PWave::ensureCaptureCapacity(int, float seconds, int samples) {
    if (!ensureOne(ring_, seconds, samples)) return false;
    return second_ ? ensureOne(second_, seconds, samples) : true;
}

std::optional<std::string> PWave::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(timeScale_.load()));
    return std::string(text);
}

SetResult PWave::setValueText(int index, std::string_view text) {
    float value = 0.0f;
    if (index != 0 || !sliderformat::parseSettingsFloat(text, &value)) return SetResult::Rejected;
    // Written as a negated range so that NaN is rejected too.
    if (!(value >= kMinTimeScale && value <= kMaxTimeScale)) return SetResult::Rejected;
    return setTimeScale(value) ? SetResult::Changed : SetResult::Unchanged;
}

PMpx::PMpx(Application* ownerApp, int32_t paramId, SampleHistoryView* ring)
    : PWave(ownerApp, paramId, ring, -kSampleCount, nullptr, true) {
    // The base constructor has set TypeWave; setScopeTimeScale tests this code to refuse the zoom.
    typeCode = TypeMpx;
    stored.store(0);
    loadable.store(0);
}

SetResult PMpx::setValueText(int, std::string_view) {
    return SetResult::Rejected;
}
