// SPDX-License-Identifier: GPL-3.0-or-later
// The redundancy group of the packet builder: keeps copies of the data
// datagrams of the current group and, once it holds k of them, pads them to
// one block size, computes m recovery blocks and delivers m redundancy
// datagrams (priority 0) right behind the datagram that completed the group.
// Runs on the encode thread only; allocates nothing after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/AlignedNew.h"
#include "core/LogThrottle.h"
#include "platform/Clock.h"
#include "transport/ErasureCode.h"
#include "transport/Packet.h"

class TessarelInstanceConfig;

class FecGroup : public AlignedNew<FecGroup> {
public:
    static constexpr int kSlots = 256;
    static constexpr int kBlockBytes = 4096;
    static constexpr uint32_t kHeaderBytes = 11;

    // (bytes, length, position, priority); redundancy datagrams carry position -1.
    using Deliver = std::function<void(const uint8_t*, uint32_t, int64_t, TRP::Priority)>;

    // Allocates everything the group will ever use; throws std::bad_alloc
    // when that fails, leaving nothing behind. The clock spaces repeated
    // failure lines.
    FecGroup(TessarelInstanceConfig* config, Deliver deliver,
             const platform::MonotonicClock& clock = platform::MonotonicClock::system());
    ~FecGroup();
    FecGroup(const FecGroup&) = delete;
    FecGroup& operator=(const FecGroup&) = delete;

    // Stores a copy of a queued data datagram; length is its full length, even
    // above the slot size. Completes the group when it holds k datagrams.
    void addDataPacket(const uint8_t* data, uint32_t length, uint64_t position, int32_t sampleCount);
    // Pads, encodes and delivers the current group's redundancy datagrams.
    void sendRedundancyPackets(uint64_t sampleCount);

    int count() const noexcept { return count_; }
    uint32_t maxLength() const noexcept { return maxLength_; }
    uint64_t firstPosition() const noexcept { return firstPosition_; }
    // The stored copy of slot i: padded once its group was completed.
    const uint8_t* slotData(int i) const noexcept { return slots_[i].data; }
    int32_t slotLength(int i) const noexcept { return slots_[i].length; }

private:
    struct FecSlot {
        alignas(64) uint8_t data[kBlockBytes];
        int32_t length;
    };

    void padSlot(FecSlot& slot, uint32_t blockSize) noexcept;

    TessarelInstanceConfig* config_;
    FecSlot slots_[kSlots] = {};
    const uint8_t* blockPointers_[kSlots];
    alignas(64) uint8_t recoveryArea_[kSlots * kBlockBytes] = {};
    alignas(64) uint8_t redundancyBuffer_[kBlockBytes] = {};
    uint32_t maxLength_ = 0;
    int32_t count_ = 0;
    uint64_t firstPosition_ = 0;
    int32_t k_ = 0;
    int32_t m_ = 0;
    Deliver deliver_;
    const platform::MonotonicClock* clock_;
    LogThrottle encodeFailures_;    // per group
    LogThrottle oversizeRedundancy_;  // per datagram
    std::unique_ptr<ErasureCodeContext> erasure_;
};

// The group's destruction. The process-wide field tables stay: other groups
// may still use them.
void destroyFecGroup(std::unique_ptr<FecGroup>& group) noexcept;
