// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/StreamSettings.h"

std::string StreamSettings::currentKey() const {
    std::lock_guard lock(textMutex_);
    return currentKey_;
}

std::string StreamSettings::pendingKey() const {
    std::lock_guard lock(textMutex_);
    return pendingKey_;
}

std::string StreamSettings::nmeaDevice() const {
    std::lock_guard lock(textMutex_);
    return nmeaDevice_;
}

static bool setText(std::mutex& mutex, std::string& field, std::string_view text, size_t limit) {
    if (text.size() > limit) return false;
    std::lock_guard lock(mutex);
    field.assign(text);
    return true;
}

bool StreamSettings::setCurrentKey(std::string_view key) {
    return setText(textMutex_, currentKey_, key, kKeyChars);
}

bool StreamSettings::setPendingKey(std::string_view key) {
    return setText(textMutex_, pendingKey_, key, kKeyChars);
}

bool StreamSettings::setNmeaDevice(std::string_view device) {
    return setText(textMutex_, nmeaDevice_, device, kDeviceChars);
}
