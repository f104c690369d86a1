// SPDX-License-Identifier: GPL-3.0-or-later
// The scope displays: PWave (a waveform scope) and PMpx (the MPX spectrum).
// Their value is the time scale; their change test follows the sample history.
#pragma once

#include <atomic>
#include <cstdint>

#include "params/SampleHistorySeam.h"
#include "params/Param.h"

class PWave : public Param {
public:
    // timeScale: seconds across the display, or minus a sample count. A linked
    // scope follows its master's time scale and news. fullRedraw is the option
    // that isFullRedraw tests. clientOffset (0 or 1) is added to the client
    // index for the per-client state and the ring's read slot. second is an
    // optional second ring; it takes part when given. Either ring may be null
    // while the capture does not exist yet.
    PWave(Application* owner, int32_t id, SampleHistoryView* ring, float timeScale, PWave* linked = nullptr,
          bool fullRedraw = false, int clientOffset = 0, SampleHistoryView* second = nullptr);

    static constexpr float kFullRedrawLimit = 0.06f;  // seconds
    static constexpr float kNewsSpan = 0.03333f;      // at most this much signal between two news
    static constexpr float kMinTimeScale = 0.0025f;   // the range the zoom keeps
    static constexpr float kMaxTimeScale = 10.0f;

    float timeScale() const noexcept { return timeScale_.load(); }
    // The time scale in force: the master's for a linked scope.
    float timeScaleInForce() const noexcept;
    // Internal setter; NaN is refused. Raises the redraw request on a change.
    bool setTimeScale(float timeScale);
    // The zoom rule: the time scale (the master's for a linked scope) times
    // factor, at most 10 s, 4.9..5.1 s taken as 6.4 s, below 2.5 ms held at
    // 2.5 ms (a PMpx refuses). True on a change, which also asks for a redraw.
    bool setScopeTimeScale(float factor);
    // Halves the time scale by the zoom rule.
    void restore(RestoreKind kind) override;

    // Per slot (client index + offset): how far before the read position the
    // view ends, in seconds.
    std::atomic<float>& viewOffset(int slot) noexcept {
        return viewOffsets_[slot < 0 ? 0 : slot >= kClientSlots ? kClientSlots - 1 : slot];
    }

    PWave* linked() const noexcept { return linked_; }
    SampleHistoryView* ring() const noexcept { return ring_; }
    SampleHistoryView* secondRing() const noexcept { return second_; }
    int clientOffset() const noexcept { return clientOffset_; }
    bool fullRedrawOption() const noexcept { return fullRedraw_; }
    // The delayed view of the tilt displays; set while declaring.
    void setDelayedView(bool on) noexcept { delayedView_ = on; }
    bool delayedView() const noexcept { return delayedView_; }

    // Set by a time-scale change, cleared by the renderer.
    std::atomic<uint8_t> redrawRequest{1};
    // The last news verdict for a client (what a linked scope follows).
    bool lastNews(int client) const noexcept;

    // News for the client: the ring's read position moved on by more than the
    // time scale's worth of samples (at most kNewsSpan), or the time scale in
    // force changed since the client last looked. The first call per client is true.
    bool takeChanged(int client, int unused = 0) override;
    // Whether every update redraws the whole trace.
    virtual bool isFullRedraw() const;
    // Asks the ring(s) for room for samples plus seconds of delay; the request
    // never lowers. True when the ring(s) already hold that much.
    virtual bool ensureCaptureCapacity(int client, float seconds, int samples);

    // The time scale as settings text; set from text within kMinTimeScale..kMaxTimeScale.
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const override;
    SetResult setValueText(int index, std::string_view text) override;

private:
    static bool ensureOne(SampleHistoryView* ring, float seconds, int samples);
    int slotOf(int client) const noexcept;

    std::atomic<float> timeScale_;
    PWave* const linked_;
    SampleHistoryView* const ring_;
    SampleHistoryView* const second_;
    const bool fullRedraw_;
    const int clientOffset_;
    bool delayedView_ = false;

    // Per client slot (client index + offset).
    std::atomic<int64_t> lastPosition_[kClientSlots];
    std::atomic<float> lastTimeScale_[kClientSlots];
    std::atomic<uint8_t> news_[kClientSlots] = {};
    std::atomic<float> viewOffsets_[kClientSlots] = {};
};

// The MPX spectrum: 8192 samples up to 62000 Hz, always fully redrawn. Its time
// scale is fixed: it is not stored and cannot be set from text.
class PMpx : public PWave {
public:
    PMpx(Application* owner, int32_t id, SampleHistoryView* ring);

    static constexpr float kSampleCount = 8192.0f;
    const int topFrequency = 62000;  // Hz

    bool isFullRedraw() const override { return fullRedrawOption(); }
    SetResult setValueText(int index, std::string_view text) override;
};
