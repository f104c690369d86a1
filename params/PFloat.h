// SPDX-License-Identifier: GPL-3.0-or-later
// Float parameters: PFloat (a linear slider), PFloatDb (a gain shown in
// decibels) and PTilt (the time constant of the tilt correction).
#pragma once

#include <atomic>
#include <cstdint>

#include "params/Param.h"
#include "params/ParamSlider.h"

class PFloat : public Param, public ParamSlider {
public:
    // Throws std::invalid_argument for a range that is not finite or runs
    // backwards, or for decimals outside 0..9.
    PFloat(Application* owner, int32_t id, float minimum, float maximum, float defaultValue, int decimals);

    float value() const noexcept REQUIRES(settingsLock()) { return value_.load(); }
    float minimum() const noexcept { return minimum_; }
    float maximum() const noexcept { return maximum_; }
    int decimals() const noexcept { return decimals_; }
    float factoryValue() const noexcept { return factory_; }
    float presetValue() const noexcept REQUIRES(settingsLock()) { return preset_.load(); }
    float savedValue() const noexcept REQUIRES(settingsLock()) { return saved_.load(); }

    // Internal setter: no range test. A NaN on either side counts as a
    // difference. True when the value changed.
    bool setValue(float value) REQUIRES(settingsLock());
    void setPresetValue(float value) REQUIRES(settingsLock());

    // Display units: (value + offsetBefore) x scale x factor + offsetAfter.
    // Set while declaring, before other threads read the parameter.
    void setDisplayTransform(float scale, float factor, float offsetBefore, float offsetAfter);
    float displayScale() const noexcept { return displayScale_; }
    float displayFactor() const noexcept { return displayFactor_; }
    float offsetBefore() const noexcept { return offsetBefore_; }
    float offsetAfter() const noexcept { return offsetAfter_; }
    // Half steps double the step count; ratio mode maps a few step counts to
    // finer ones (see getStepCount). Set while declaring.
    void setHalfStep(bool on) noexcept { halfStep_ = on; }
    bool halfStep() const noexcept { return halfStep_; }
    void setRatioMode(bool on) noexcept { ratioMode_ = on; }
    bool ratioMode() const noexcept { return ratioMode_; }

    // The value in display units printed with template t's conversion alone,
    // into the client's scratch text; null when t is out of range.
    virtual const char* formatTemplate(int client, int t) REQUIRES(settingsLock());
    // A number typed in display units; refused when it is malformed, not
    // finite or outside minimum..maximum.
    virtual SetResult setDisplayText(const char* text) REQUIRES(settingsLock());
    // The slider mapping of a value (the inverse of setPosition).
    virtual float valueToPosition(float value) const;

    // Param
    void restore(RestoreKind kind) REQUIRES(settingsLock()) override;
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock()) override;  // "%.9g"
    // finite, within the range
    SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock()) override;
    void markValueSaved() REQUIRES(settingsLock()) override { saved_.store(value_.load()); }
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;
    bool isDefault() const REQUIRES(settingsLock()) override { return value_.load() == factory_; }
    ConversionKind conversionKind() const override { return ConversionKind::Float; }

    // ParamSlider
    float getPosition() const REQUIRES(settingsLock()) override { return valueToPosition(value_.load()); }
    float getSavedPosition() const REQUIRES(settingsLock()) override { return valueToPosition(saved_.load()); }
    float getDefaultPosition() const override { return valueToPosition(factory_); }
    float getStepCount() const override;
    bool setPosition(float position) REQUIRES(settingsLock()) override;
    void getTicks(int* normal, int* normalDrag, int* fast) const override;

protected:
    // Position to value; positions outside 0..1 give values outside the range.
    virtual float positionToValue(float position) const;
    // The value in display units, and back (false when the result is unusable).
    virtual double displayValue(float value) const;
    virtual bool valueFromDisplay(double shown, float* value) const;

private:
    const float minimum_;
    const float maximum_;
    std::atomic<float> value_ GUARDED_BY(settingsLock());
    const float factory_;
    std::atomic<float> preset_ GUARDED_BY(settingsLock());
    std::atomic<float> saved_ GUARDED_BY(settingsLock());
    const int decimals_;
    float displayScale_ = 1.0f;
    float displayFactor_ = 1.0f;
    float offsetBefore_ = 0.0f;
    float offsetAfter_ = 0.0f;
    bool halfStep_ = false;
    bool ratioMode_ = false;
};

// A linear gain shown and typed in decibels; the slider moves on a logarithmic
// scale, so each step is the same number of decibels.
//
// Choices made here:
// - Zero step: a minimum of 0 cannot be reached on a logarithmic scale, so with
//   a minimum of 0 the first half step of the slider means the value 0 (and the
//   logarithmic part starts at 0.000001). With a minimum above 0 there is no
//   zero step, so every slider value stays within the range that the settings
//   file accepts back. A negative minimum or a maximum of 0 or less is refused.
// - Ticks: one display step for the normal and the drag step, and one whole
//   decibel (10^decimals steps, doubled with half steps) for the fast step.
class PFloatDb : public PFloat {
public:
    PFloatDb(Application* owner, int32_t id, float minimum, float maximum, float defaultValue, int decimals);

    bool hasZeroStep() const noexcept { return minimum() == 0.0f; }
    static constexpr float kReference = 1.0f;  // the linear value shown as 0 dB
    static constexpr double kLowestShownDb = -99.0;

    float valueToPosition(float value) const override;
    // 20 x log10(max / max(min, 0.000001)) x 10^decimals, doubled with half
    // steps, plus 0.5, fraction dropped.
    float getStepCount() const override;
    bool isLogScale() const override { return true; }
    void getTicks(int* normal, int* normalDrag, int* fast) const override;

protected:
    float positionToValue(float position) const override;
    double displayValue(float value) const override;  // dB, never below -99
    bool valueFromDisplay(double shownDb, float* value) const override;

private:
    double logLow() const noexcept;
    double logHigh() const noexcept;
};

// The RC time constant of the tilt correction in seconds, -5..5; the sign
// chooses the direction of the correction. The slider runs from -0.005 through
// +-5 at its centre to +0.005.
//
// Display: the time constant in microseconds, rounded to whole microseconds and
// followed by " \xB5s" (the micro sign in Latin-1), e.g. "-248500 \xB5s". The
// centre of the slider (a magnitude of 5 s, the longest time constant, where the
// correction is weakest) and a value that is not finite show "DISABLED". The
// template's float conversion stands for that whole text. Typed texts are read in
// microseconds.
class PTilt : public PFloat {
public:
    PTilt(Application* owner, int32_t id, float defaultValue);

    static constexpr float kLimit = 5.0f;

    // The empty text (the display text carries the value).
    const char* formatTemplate(int client, int t) REQUIRES(settingsLock()) override;
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;
    float valueToPosition(float value) const override;
    float getStepCount() const override { return 10000.0f; }
    // The display text of a value ("DISABLED" or the microsecond text).
    static void timeConstantText(float value, char* out, size_t size);

protected:
    float positionToValue(float position) const override;
};
