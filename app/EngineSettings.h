// SPDX-License-Identifier: GPL-3.0-or-later
// The settings block that the display refresh copies out of the parameters and
// that applying the stream settings pushes into the running encoder.
#pragma once

#include <cstdint>

#include "core/AlignedNew.h"
#include "params/DestinationRows.h"

// The engine keeps a row for each of the parameters' destination rows.
inline constexpr int kDestinationRows = destination_rows::kRows;

struct EngineSettings : AlignedNew<EngineSettings> {
    uint8_t encoderEnabled = 1;  // no parameter sets it
    int streamFormat = 3;
    uint8_t destinationEnabled[kDestinationRows] = {};
    char destinationHost[kDestinationRows][65] = {};
    int destinationInterface[kDestinationRows];  // option value, -1 = automatic
    int destinationPort[kDestinationRows];
    char protectionPassword[129] = {};
    char newProtectionKey[33] = {};
    char protectionKey[33] = {};  // the active key text, 32 hex digits
    int legacyBitrate = 320;      // kbit/s, stream format 0
    int bitrate = 320;            // kbit/s, stream formats 1 to 3
    float resetInterval = 0.5f;   // seconds between reset packets
    uint8_t protectionEnabled = 0;
    int redundancyK = 64;
    int redundancyM = 4;
    int rateLimitEnabled = 1;  // no parameter sets it
    int rateLimitMargin = 100;  // kbit/s above the stream's total rate
    int totalBitrate = 0;       // written when applied, for display
    int soundcardIndex = -1;    // -1 = the default device
    int sampleRate = 192000;    // no parameter sets it
    float inputGain = 1.0f;
    uint8_t tiltEnabled = 0;
    float tiltRc = 5.0f;
    uint8_t gpsEnabled = 0;
    int nmeaPort = -1;  // -1: the device named in nmeaDevice
    char nmeaDevice[257] = {};
    float pulseDelay = 0.05f;  // NMEA reception delay over USB, seconds
    uint8_t keyPresent = 0;    // written when applied: a current or pending key exists

    EngineSettings() {
        for (int n = 0; n < kDestinationRows; ++n) {
            destinationInterface[n] = -1;
            destinationPort[n] = 8854;
        }
    }
};
