// SPDX-License-Identifier: GPL-3.0-or-later
// Where the per-block step hands each payload: the packet sender builds the
// datagram header from these values and sends header and payload.
#pragma once

#include <cstdint>

struct BlockHeaderValues {
    int32_t streamFormat = 0;
    uint32_t payloadLength = 0;
    uint32_t sampleCount = 0;       // 192 kHz samples the block stands for
    bool reset = false;             // 0x40: reset data first
    bool differenceCoded = false;   // 0x20
    bool channel2Absent = false;    // 0x10
    bool soundcardSource = false;   // 0x02
    bool stampPresent = false;      // 0x01, formats 1 to 3
    float stampPosition = -1.0f;    // 192 kHz samples into the block
    int32_t stampCode = 0;          // second of the day
    float peak = 0.0f;              // composite peak of the block
    int32_t bitRate = 0;            // kbit/s the block was coded at (taken at the last reset)
};

class BlockSink {
public:
    virtual ~BlockSink() = default;
    // Encode thread only. Copies the payload before it returns. Returns the
    // datagram's size (header bytes plus payloadLength), never 0.
    virtual uint32_t sendBlock(const uint8_t* payload, const BlockHeaderValues& header) = 0;
};
