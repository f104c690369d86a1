// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/StreamSettings.h"

#include <string.h>

#include <cstring>

// Holds the key texts and the NMEA device name behind one text lock and hands them out as copies.
// KeyText is a zero-filled fixed buffer that wipes itself. The setters check the length, lock,
// replace the text and then update the version or the presence flag, which readers can poll
// without locking.
StreamSettings::KeyText::KeyText() noexcept {
    std::memset(text_, 0, sizeof text_);
}

StreamSettings::KeyText::~KeyText() {
    wipe();
}

StreamSettings::KeyText::KeyText(const KeyText& other) noexcept {
    std::memcpy(text_, other.text_, sizeof text_);
}

StreamSettings::KeyText& StreamSettings::KeyText::operator=(const KeyText& other) noexcept {
    if (this != &other) std::memcpy(text_, other.text_, sizeof text_);
    return *this;
}

// Wiping first leaves the buffer empty after a refusal, and the zeros terminate whatever is
// copied: 32 characters fill bytes 0 to 31 and byte 32 stays NUL. The view must not point into
// this buffer.
bool StreamSettings::KeyText::assign(std::string_view text) noexcept {
    wipe();
    if (text.size() > kKeyChars) return false;
    std::memcpy(text_, text.data(), text.size());
    return true;
}

void StreamSettings::KeyText::wipe() noexcept {
    // explicit_bzero survives the optimiser, unlike a memset before release.
    explicit_bzero(text_, sizeof text_);
}

size_t StreamSettings::KeyText::size() const noexcept {
    return strnlen(text_, kKeyChars);
}

std::string StreamSettings::currentKey() const {
    MutexLock lock(textMutex_);
    return std::string(currentKey_.view());
}

std::string StreamSettings::pendingKey() const {
    MutexLock lock(textMutex_);
    return std::string(pendingKey_.view());
}

std::string StreamSettings::nmeaDevice() const {
    MutexLock lock(textMutex_);
    return nmeaDevice_;
}

bool StreamSettings::setCurrentKey(std::string_view key) {
    // Checked here because KeyText::assign would wipe the old key on refusal; a refused key leaves
    // text and version untouched.
    if (key.size() > kKeyChars) return false;
    MutexLock lock(textMutex_);
    currentKey_.assign(key);
    currentKeyVersion_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool StreamSettings::setPendingKey(std::string_view key) {
    if (key.size() > kKeyChars) return false;
    MutexLock lock(textMutex_);
    pendingKey_.assign(key);
    // Storing an empty text clears the flag and so withdraws a waiting key.
    pendingKeyPresent_.store(!key.empty(), std::memory_order_release);
    return true;
}

bool StreamSettings::setNmeaDevice(std::string_view device) {
    if (device.size() > kDeviceChars) return false;
    MutexLock lock(textMutex_);
    nmeaDevice_.assign(device);
    return true;
}

uint64_t StreamSettings::copyCurrentKey(KeyText& out) const {
    MutexLock lock(textMutex_);
    out = currentKey_;
    return currentKeyVersion_.load(std::memory_order_relaxed);
}

void StreamSettings::copyPendingKey(KeyText& out) const {
    MutexLock lock(textMutex_);
    out = pendingKey_;
}
