// SPDX-License-Identifier: GPL-3.0-or-later
// The GPS pulse synchronisation's published state, a 64-byte record copied whole.
#pragma once

#include <cstddef>
#include <cstdint>

struct PulseSyncStatus {
    bool active;             // pulses are being processed
    bool nmeaData;           // NMEA seconds arrive
    bool flags[2];
    int32_t state;           // 0 new lock or inactive, 2 / 4 settling, 1 locked
    bool moreFlags[2];
    uint8_t padding0[2];
    uint8_t reserved0[8];
    float reservedValue;     // 3600.0 once built
    uint8_t reserved1[4];
    int32_t matchedSecond;   // second of the day the last pulse was matched to
    int32_t latestSecond;    // latest second the NMEA reader received
    uint8_t reserved2[20];
    float averageOffset;     // seconds still to be compensated
    float inputRate;         // measured input sample rate at the last pulse
};

static_assert(sizeof(PulseSyncStatus) == 64);
static_assert(offsetof(PulseSyncStatus, state) == 4);
static_assert(offsetof(PulseSyncStatus, reservedValue) == 20);
static_assert(offsetof(PulseSyncStatus, matchedSecond) == 28);
static_assert(offsetof(PulseSyncStatus, latestSecond) == 32);
static_assert(offsetof(PulseSyncStatus, averageOffset) == 56);
static_assert(offsetof(PulseSyncStatus, inputRate) == 60);
