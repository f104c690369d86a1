// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/ErrorList.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

void putU16(uint8_t* at, unsigned value) noexcept {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

void raise(int32_t& count) noexcept {
    if (count < std::numeric_limits<int32_t>::max()) ++count;
}

// Slot texts are exactly kTextSize bytes, zero-padded.
void storeText(char* to, const char* text) noexcept {
    const size_t length = strnlen(text, ErrorListTable::kTextSize);
    std::memcpy(to, text, length);
    std::memset(to + length, 0, ErrorListTable::kTextSize - length);
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Past the time a status line starts with ("2026/12/19 06:00:00 "), when it has one.
size_t afterTime(const char* text, size_t length) noexcept {
    static constexpr char kShape[] = "#/##/## ##:##:## ";  // # a digit; the year may have more
    size_t at = 0;
    while (at < length && isDigit(text[at])) ++at;
    if (at == 0) return 0;
    for (size_t k = 1; kShape[k] != '\0'; ++k, ++at) {
        if (at >= length) return 0;
        if (kShape[k] == '#' ? !isDigit(text[at]) : text[at] != kShape[k]) return 0;
    }
    return at;
}

}  // namespace

bool ErrorListTable::sameMessage(const char* a, const char* b) noexcept {
    const size_t lengthA = strnlen(a, kTextSize);
    const size_t lengthB = strnlen(b, kTextSize);
    size_t i = afterTime(a, lengthA);
    size_t j = afterTime(b, lengthB);
    while (i < lengthA && j < lengthB) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            while (i < lengthA && isDigit(a[i])) ++i;
            while (j < lengthB && isDigit(b[j])) ++j;
            continue;
        }
        if (a[i] != b[j]) return false;
        ++i;
        ++j;
    }
    return i == lengthA && j == lengthB;
}

ErrorListTable::ErrorListTable()
    // Every client's buffer up front: serialising never allocates.
    : buffers_(std::make_unique<uint8_t[]>(size_t(kClients) * kBufferSize)) {
    std::memset(slots_, 0, sizeof slots_);
}

void ErrorListTable::setChangeCallback(std::function<void()> callback) {
    MutexLock lock(mutex_);
    onChange_ = std::move(callback);
}

void ErrorListTable::addMessage(const char* text, int32_t key, int32_t severity, bool fromClient) {
    if (text == nullptr || text[0] == '\0') return;
    std::function<void()> onChange;
    {
        MutexLock lock(mutex_);
        Slot* target = nullptr;
        if (key != 0) {
            for (auto& slot : slots_) {
                if (slot.count > 0 && slot.key == key) {
                    target = &slot;
                    storeText(slot.text, text);
                    break;
                }
            }
        }
        if (target == nullptr) {
            // A repeat takes its latest time and counts along. A freed slot keeps
            // its text, so a message that comes back returns to its old place.
            for (auto& slot : slots_) {
                const bool equal = std::strncmp(slot.text, text, kTextSize) == 0;
                if (slot.text[0] != '\0' && (equal || (slot.key == key && sameMessage(slot.text, text)))) {
                    target = &slot;
                    storeText(slot.text, text);
                    break;
                }
            }
        }
        if (target == nullptr) {
            for (auto& slot : slots_) {
                if (slot.count == 0) {
                    target = &slot;
                    storeText(slot.text, text);
                    slot.key = key;
                    break;
                }
            }
        }
        if (target == nullptr) {
            // All listed: the entry left alone longest gives way, never the new message;
            // what clients caused first (a burst of requests never pushes out what the
            // program says), the program's alarms (error, critical) only when nothing
            // milder is left.
            auto rank = [this](int i) REQUIRES(mutex_) {
                return slots_[i].fromClient ? 0 : slots_[i].severity <= 1 ? 1 : 2;
            };
            target = &slots_[0];
            for (int i = 1; i < kSlots; ++i) {
                const int at = int(target - slots_);
                if (rank(i) != rank(at) ? rank(i) < rank(at) : touched_[i] < touched_[at]) target = &slots_[i];
            }
            storeText(target->text, text);
            target->key = key;
            target->count = 0;
        }
        raise(target->count);
        target->severity = severity;
        target->fromClient = fromClient;
        touched_[target - slots_] = ++touches_;
        onChange = onChange_;
    }
    if (onChange) onChange();
}

const uint8_t* ErrorListTable::serialize(int client, int* length) {
    if (client < 0 || client >= kClients) {
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    MutexLock lock(mutex_);
    uint8_t* buffer = buffers_.get() + size_t(client) * kBufferSize;
    size_t at = 0;
    for (int i = 0; i < kSlots; ++i) {
        const Slot& slot = slots_[i];
        size_t textLength = 0;
        size_t fieldLength = 0;
        if (slot.count > 0) {
            textLength = strnlen(slot.text, kTextSize);
            // Odd lengths take the NUL along so that fields stay 16-bit aligned.
            fieldLength = textLength + (textLength & 1);
        }
        const size_t needed = 4 + (slot.count > 0 ? 2 + fieldLength : 0);
        if (at + needed > size_t(kBufferSize)) {
            if (length != nullptr) *length = 0;
            return buffer;
        }
        putU16(buffer + at, unsigned(i));
        // Held at 65535: the low 16 bits of a larger count could read as a free slot.
        putU16(buffer + at + 2, unsigned(std::min<int32_t>(slot.count, 0xFFFF)));
        at += 4;
        if (slot.count > 0) {
            putU16(buffer + at, unsigned(fieldLength));
            at += 2;
            std::memcpy(buffer + at, slot.text, textLength);
            if (fieldLength > textLength) buffer[at + textLength] = 0;
            at += fieldLength;
        }
    }
    if (length != nullptr) *length = int(at);
    return buffer;
}

void ErrorListTable::clear(int slot) {
    if (slot < -1 || slot >= kSlots) return;
    std::function<void()> onChange;
    {
        MutexLock lock(mutex_);
        bool changed = false;
        const int first = slot < 0 ? 0 : slot;
        const int last = slot < 0 ? kSlots - 1 : slot;
        for (int i = first; i <= last; ++i) {
            if (slots_[i].count != 0) {
                slots_[i].count = 0;
                changed = true;
            }
        }
        if (!changed) return;
        onChange = onChange_;
    }
    if (onChange) onChange();
}

ErrorListTable::Slot ErrorListTable::slot(int index) const {
    Slot copy{};
    if (index < 0 || index >= kSlots) return copy;
    MutexLock lock(mutex_);
    return slots_[index];
}

int ErrorListTable::listedCount() const {
    MutexLock lock(mutex_);
    int listed = 0;
    for (const auto& slot : slots_) listed += slot.count > 0 ? 1 : 0;
    return listed;
}
