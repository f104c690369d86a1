// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PBool.h"

#include <cstdio>

// Keeps a yes/no value as a byte of 0 or 1 beside its factory, preset and saved copies, which all
// start from the declared default. Text goes through setValueText to setValueFromOutside, which
// asks the check, and on to setValue; restoring calls setValue directly, past the check.
PBool::PBool(Application* owner, int32_t paramId, bool defaultValue, int switchStyle)
    : Param(owner, paramId, TypeBool),
      style(switchStyle == 1 ? 1 : 0),
      value_(defaultValue ? 1 : 0),
      factory_(defaultValue ? 1 : 0),
      preset_(defaultValue ? 1 : 0),
      saved_(defaultValue ? 1 : 0) {}

bool PBool::setValue(bool value) {
    const uint8_t byte = value ? 1 : 0;
    // Exchange stores and compares in one step, so writing the value already held raises no flags:
    // 1 over 1 returns false, 0 over 1 returns true.
    if (value_.exchange(byte) == byte) return false;
    raiseChangeFlags();
    return true;
}

void PBool::restore(RestoreKind kind) {
    restoreKept(kind, factory_, preset_, saved_, [this](uint8_t v) REQUIRES(settingsLock()) { setValue(v != 0); });
}

std::optional<std::string> PBool::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    return std::string(value() ? "1" : "0");
}

SetResult PBool::setValueFromOutside(bool value) {
    if (valueCheck_ && !valueCheck_(value).empty()) return SetResult::Rejected;
    return setValue(value) ? SetResult::Changed : SetResult::Unchanged;
}

SetResult PBool::setValueText(int index, std::string_view text) {
    if (index != 0 || (text != "1" && text != "0")) return SetResult::Rejected;
    return setValueFromOutside(text == "1");
}

const char* PBool::getDisplayText(int client, int t) {
    const char* format = templates.get(t);
    if (!format || !validClient(client)) return nullptr;
    char* out = scratch(client);
    std::snprintf(out, kScratchSize, format, value() ? "YES" : "NO");
    return out;
}
