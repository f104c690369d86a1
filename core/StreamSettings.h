// SPDX-License-Identifier: GPL-3.0-or-later
// The stream settings the running encoder reads at each use. One thread (the one
// that applies settings) writes them; the encode, send and input threads read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Relaxed.h"

class StreamSettings {
public:
    static constexpr size_t kKeyChars = 32;  // hex digits of a 128-bit key
    static constexpr size_t kDeviceChars = 256;

    Relaxed<int32_t> bitRate{320};  // kbit/s
    Relaxed<int32_t> streamFormat{3};  // 0..3
    Relaxed<uint32_t> rateLimit{0};  // bytes per second, 0 = off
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

    // Key texts are secrets: never log them.
    std::string currentKey() const;
    std::string pendingKey() const;
    std::string nmeaDevice() const;
    // Refuse a text longer than the field (nothing is cut).
    bool setCurrentKey(std::string_view key);
    bool setPendingKey(std::string_view key);
    bool setNmeaDevice(std::string_view device);

private:
    mutable std::mutex textMutex_;
    std::string currentKey_;
    std::string pendingKey_;
    std::string nmeaDevice_;
};
