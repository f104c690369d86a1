// SPDX-License-Identifier: GPL-3.0-or-later
// A yes/no parameter, shown as a switch or a check box.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "params/SettingsLock.h"

#include "params/Param.h"

class PBool : public Param {
public:
    // style 1 shows a switch, anything else a check box (kept as 0).
    PBool(Application* owner, int32_t id, bool defaultValue, int style = 0);

    bool value() const noexcept REQUIRES(settingsLock()) { return value_.load() != 0; }
    bool savedValue() const noexcept REQUIRES(settingsLock()) { return saved_.load() != 0; }
    bool factoryValue() const noexcept { return factory_ != 0; }
    // Stores the value; true when it differed (then the change marking follows).
    bool setValue(bool value) REQUIRES(settingsLock());
    // Why a value from outside is refused, empty when it is taken; the check says
    // why itself. Set while the tree is built.
    using ValueCheck = SettingsLocked<std::string(bool value)>;
    void setValueCheck(ValueCheck check) { valueCheck_ = std::move(check); }
    // A value from outside (settings file, web, remote control): what the check
    // refuses leaves the value as it is.
    SetResult setValueFromOutside(bool value) REQUIRES(settingsLock());

    const int style;
    std::atomic<uint8_t> showInverted{0};

    void restore(RestoreKind kind) REQUIRES(settingsLock()) override;
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock()) override;  // "1" or "0"
    SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock()) override;   // exactly "1" or "0"
    void markValueSaved() REQUIRES(settingsLock()) override { saved_.store(value_.load()); }
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;  // "%s" gets "YES" or "NO"
    bool isDefault() const REQUIRES(settingsLock()) override { return value_.load() == factory_; }
    ConversionKind conversionKind() const override { return ConversionKind::Text; }

private:
    ValueCheck valueCheck_;
    std::atomic<uint8_t> value_ GUARDED_BY(settingsLock());
    const uint8_t factory_;
    std::atomic<uint8_t> preset_ GUARDED_BY(settingsLock());
    std::atomic<uint8_t> saved_ GUARDED_BY(settingsLock());
};
