// SPDX-License-Identifier: GPL-3.0-or-later
// Integer parameters: PInt (a ranged slider) and PDec (a decimal entry field).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "params/Param.h"
#include "params/ParamSlider.h"

class PInt : public Param, public ParamSlider {
public:
    PInt(Application* owner, int32_t id, int64_t minimum, int64_t maximum, int64_t defaultValue, int64_t scale = 1);

    int64_t value() const noexcept REQUIRES(settingsLock()) { return value_.load(); }
    int64_t minimum() const noexcept { return minimum_; }
    int64_t maximum() const noexcept { return maximum_; }
    int64_t scale() const noexcept { return scale_; }
    int32_t step() const noexcept { return step_; }
    int64_t factoryValue() const noexcept { return factory_; }
    int64_t presetValue() const noexcept REQUIRES(settingsLock()) { return preset_.load(); }
    int64_t savedValue() const noexcept REQUIRES(settingsLock()) { return saved_.load(); }
    int64_t displayOffset() const noexcept { return displayOffset_.load(); }

    // Internal setter: stores the value as given, without a range test (the
    // display refresh sets values beyond the maximum). True when it differed.
    virtual bool setValue(int64_t value) REQUIRES(settingsLock());
    void setPresetValue(int64_t value) REQUIRES(settingsLock());
    // Added to the value wherever it is shown, not in the settings text.
    void setDisplayOffset(int64_t offset);

    // The value plus the display offset printed with template t's conversion
    // alone, into the client's scratch text; null when t is out of range.
    const char* formatTemplate(int client, int t) REQUIRES(settingsLock());
    // A number typed in display units (offset included), read as setValueText
    // reads it; the empty text changes nothing.
    SetResult setDisplayText(const char* text) REQUIRES(settingsLock());

    // Why a text from outside is refused (displayOffset: the offset it is typed
    // with): its form or its range; empty when it would be taken.
    std::string valueTextFault(std::string_view text, int64_t displayOffset = 0) const;
    // Told of every refused text with its reason; set while the tree is built.
    using RefusalReport = SettingsLocked<void(const PInt&, std::string_view text, const std::string& reason)>;
    void setRefusalReport(RefusalReport report) { refusalReport_ = std::move(report); }
    // Why a value within the range is refused, empty when it is taken; a refusal is
    // told as the range's are. Set while the tree is built.
    using ValueCheck = SettingsLocked<std::string(int64_t value)>;
    void setValueCheck(ValueCheck check) { valueCheck_ = std::move(check); }

    // Param
    void restore(RestoreKind kind) REQUIRES(settingsLock()) override;
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock()) override;  // decimal
    // decimal within the range
    SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock()) override;
    void markValueSaved() REQUIRES(settingsLock()) override { saved_.store(value_.load()); }
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;
    bool isDefault() const REQUIRES(settingsLock()) override { return value_.load() == factory_; }
    ConversionKind conversionKind() const override { return ConversionKind::Integer; }

    // ParamSlider
    float getPosition() const REQUIRES(settingsLock()) override { return positionOf(value_.load()); }
    float getSavedPosition() const REQUIRES(settingsLock()) override { return positionOf(saved_.load()); }
    float getDefaultPosition() const override { return positionOf(factory_); }
    // (maximum - minimum) / step as a signed 64-bit division: 0 for an empty
    // range, negative when the maximum lies below the minimum.
    float getStepCount() const override;
    bool setPosition(float position) REQUIRES(settingsLock()) override;

private:
    // Unclamped; 0 for a range of no width rather than a division by zero.
    float positionOf(int64_t value) const noexcept;
    long long shownValue() const noexcept REQUIRES(settingsLock());
    SetResult takeText(std::string_view text, int64_t displayOffset) REQUIRES(settingsLock());

    RefusalReport refusalReport_;
    ValueCheck valueCheck_;

    const int64_t minimum_;
    const int64_t maximum_;
    const int64_t scale_;
    const int32_t step_ = 1;
    std::atomic<int64_t> value_ GUARDED_BY(settingsLock());
    const int64_t factory_;
    std::atomic<int64_t> preset_ GUARDED_BY(settingsLock());
    std::atomic<int64_t> saved_ GUARDED_BY(settingsLock());
    std::atomic<int64_t> displayOffset_{0};
};

// A decimal entry field: a PInt over 0..99999 (or a narrower range) shown with five digits.
class PDec : public PInt {
public:
    PDec(Application* owner, int32_t id, int64_t defaultValue, int64_t minimum = 0, int64_t maximum = 99999);
    const int digitCount = 5;
};
