// SPDX-License-Identifier: GPL-3.0-or-later
// The stream settings the running encoder reads at each use. One thread (the one
// that applies settings) writes them; the encode, send and input threads read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Mutex.h"
#include "core/Relaxed.h"

class StreamSettings {
public:
    static constexpr size_t kKeyChars = 32;  // hex digits of a 128-bit key
    static constexpr size_t kDeviceChars = 256;

    // A key text in a fixed buffer that is wiped whenever it is replaced or
    // destroyed, so that no stray copy of a secret stays behind on the heap.
    class KeyText {
    public:
        static constexpr size_t kCapacity = kKeyChars + 1;

        KeyText() noexcept;
        ~KeyText();
        KeyText(const KeyText& other) noexcept;
        KeyText& operator=(const KeyText& other) noexcept;

        // Refuses a text longer than a key text (and is then empty).
        bool assign(std::string_view text) noexcept;
        void wipe() noexcept;

        const char* c_str() const noexcept { return text_; }
        size_t size() const noexcept;
        bool empty() const noexcept { return text_[0] == '\0'; }
        std::string_view view() const noexcept { return {text_, size()}; }

    private:
        char text_[kCapacity];
    };

    Relaxed<int32_t> bitRate{320};  // kbit/s
    Relaxed<int32_t> streamFormat{3};  // 0..3
    Relaxed<uint32_t> rateLimit{0};  // bytes per second, 0 = off
    Relaxed<int32_t> limitBitRate{320};  // kbit/s the rate limit was worked out for: the coded rate
    Relaxed<int32_t> redundancyK{0};
    Relaxed<int32_t> redundancyM{0};  // 0 switches redundancy off
    Relaxed<float> keyFrameInterval{5.0f};  // seconds between encoder resets
    Relaxed<bool> protectionEnabled{false};
    Relaxed<bool> tiltEnabled{false};
    Relaxed<float> tiltRc{5.0f};
    Relaxed<float> inputGain{1.0f};  // linear
    Relaxed<bool> gpsEnabled{false};
    Relaxed<bool> gpsRestart{false};  // taken with exchange(false)
    Relaxed<int32_t> nmeaPort{-1};  // -1 = the device given by name
    Relaxed<float> gpsDelay{0.05f};  // USB reception delay of the NMEA stamps, seconds
    Relaxed<bool> acceptAlsa{false};

    // Key texts are secrets: never log them. These copies live on the heap and
    // are not wiped when the caller drops them; the send side uses the
    // fixed-buffer forms below. For tests: these two.
    std::string currentKey() const;
    std::string pendingKey() const;
    std::string nmeaDevice() const;
    // Refuse a text longer than the field (nothing is cut).
    bool setCurrentKey(std::string_view key);
    bool setPendingKey(std::string_view key);
    bool setNmeaDevice(std::string_view device);

    // Copies of the key texts into fixed buffers, taken under the text lock.
    // copyCurrentKey returns the version of the text it copied.
    uint64_t copyCurrentKey(KeyText& out) const;
    void copyPendingKey(KeyText& out) const;

    // Changes with every new current text, so that a reader can tell a text it
    // has already tried from a new one without taking the lock.
    uint64_t currentKeyVersion() const noexcept { return currentKeyVersion_.load(std::memory_order_acquire); }
    // True while a non-empty pending text waits; lets the send thread skip the lock.
    bool hasPendingKey() const noexcept { return pendingKeyPresent_.load(std::memory_order_acquire); }

    // Moves the pending text into text and empties (wipes) it, all under the
    // text lock. When accept(text) returns true the text becomes the current
    // text in the same step, so a newer pending text can never be lost in
    // between. Returns false when no pending text was waiting; currentVersion,
    // when given, receives the current text's version after the step.
    template <typename Accept>
    bool takePendingKey(KeyText& text, Accept&& accept, uint64_t* currentVersion = nullptr) {
        MutexLock lock(textMutex_);
        if (pendingKey_.empty()) {
            text.wipe();
            pendingKeyPresent_.store(false, std::memory_order_release);
            if (currentVersion != nullptr) *currentVersion = currentKeyVersion_.load(std::memory_order_relaxed);
            return false;
        }
        text = pendingKey_;
        pendingKey_.wipe();
        pendingKeyPresent_.store(false, std::memory_order_release);
        if (accept(static_cast<const KeyText&>(text))) {
            currentKey_ = text;
            currentKeyVersion_.fetch_add(1, std::memory_order_acq_rel);
        }
        if (currentVersion != nullptr) *currentVersion = currentKeyVersion_.load(std::memory_order_relaxed);
        return true;
    }

private:
    mutable Mutex textMutex_;
    KeyText currentKey_ GUARDED_BY(textMutex_);
    KeyText pendingKey_ GUARDED_BY(textMutex_);
    std::string nmeaDevice_ GUARDED_BY(textMutex_);
    std::atomic<uint64_t> currentKeyVersion_{0};
    std::atomic<bool> pendingKeyPresent_{false};
};
