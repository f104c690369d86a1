// SPDX-License-Identifier: GPL-3.0-or-later
// A choice among options, with an extra item that keeps a stored text which
// names no option ("... (not detected)").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "params/EnumOption.h"
#include "params/Param.h"

class PEnum : public Param {
public:
    static constexpr int32_t kExtraValue = -9999;   // the value of the extra item
    static constexpr size_t kMaxValueText = 127;     // settings text of the selection
    static constexpr int kExtraLabelChars = 113;     // of the unmatched text, before " (not detected)"

    // The options are owned elsewhere and read through the pointer on every use, so a
    // list may be filled after the parameter is declared; null counts as no options.
    PEnum(Application* owner, int32_t id, const std::vector<EnumOption>* options, int32_t defaultValue,
          bool allowExtra = false);

    // Selects by option value (the last option that has it); -9999 keeps an active extra
    // item. A value no option has activates the extra item when that is allowed, else
    // falls back to the option with the factory-default value (or keeps the selection
    // when no option has it). True when the selection changed.
    bool setValue(int32_t value) REQUIRES(settingsLock());
    // -9999 while the extra item is active or when there is no option to select.
    int32_t getSelectedValue() const REQUIRES(settingsLock());
    // The stored index clamped to the options (to the extra item's place, the option
    // count, while that is active); 0 when there is nothing to select.
    int getSelectedIndex() const REQUIRES(settingsLock());
    // The index of the last option whose stored text equals the text without its
    // trailing blanks and tabs, or -1.
    int findOptionText(std::string_view text) const;
    bool isExtraActive() const noexcept REQUIRES(settingsLock()) { return selection_.load().extra != 0; }
    std::string extraLabel() const REQUIRES(settingsLock());
    std::string savedValueText() const REQUIRES(settingsLock());
    int32_t factoryValue() const noexcept { return factory_; }
    const std::vector<EnumOption>* options() const noexcept { return options_; }

    // What the program does while a stored text names none of the options; the
    // settings loader warns with it. Set at declaration; empty: no warning.
    std::string unmatchedEffect;

    void restore(RestoreKind kind) REQUIRES(settingsLock()) override;
    int getValueCount() const override { return 1; }
    // The selected option's stored text, or the extra item's text; at most 127 characters.
    std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock()) override;
    // Trailing blanks are ignored; the last option with an equal stored text is selected
    // (state 2). Any other text becomes the extra item and is selected (state 5). Texts
    // with a line break or NUL are refused.
    SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock()) override;
    void markValueSaved() REQUIRES(settingsLock()) override;
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;  // "%s" gets the selected label
    bool isDefault() const REQUIRES(settingsLock()) override;
    ConversionKind conversionKind() const override { return ConversionKind::Text; }

private:
    // Aligned to its size, so that its atomic is lock-free under every compiler
    // (clang calls libatomic for a type aligned below its size).
    struct alignas(8) Selection {
        int32_t index;
        int32_t extra;  // 1 while the extra item is active
    };
    struct Snapshot {
        Selection selection{0, 0};
        std::string extraText;
        std::string extraLabel;
    };

    int optionCount() const noexcept;
    int lastIndexOfValue(int32_t value) const;
    std::string valueTextOf(const Selection& selection, const std::string& extraText) const;

    const std::vector<EnumOption>* const options_;
    const int32_t factory_;
    const bool allowExtra_;
    // Index and extra flag change together; writers also hold the mutex.
    std::atomic<Selection> selection_ GUARDED_BY(settingsLock());
    mutable Mutex mutex_;  // writers, the extra item's texts and the saved state
    std::string extraText_ GUARDED_BY(mutex_);
    std::string extraLabel_ GUARDED_BY(mutex_);
    Snapshot saved_ GUARDED_BY(mutex_);
};

// Stream versions 0..3, shown as versions 1..4.
const std::vector<EnumOption>& streamVersionOptions();
// Bit rates of the current stream versions, 320..800 kbit/s.
const std::vector<EnumOption>& bitRateOptions();
// Bit rates of the legacy stream version, 300..400 kbit/s.
const std::vector<EnumOption>& legacyBitRateOptions();

// The NMEA inputs: -1 for the device given by name, then n = 1, 2, ... for the n-th
// device of the sorted list.
std::vector<EnumOption> gpsInputOptions(const std::vector<std::string>& serialDevices);
// The serial devices of a device folder: ttyACM*, then ttyUSB*, then ttyS*, each group
// in numeric order, as full paths.
std::vector<std::string> listSerialDevices(const std::string& devFolder = "/dev");
