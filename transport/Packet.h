// SPDX-License-Identifier: GPL-3.0-or-later
// What every datagram of the stream shares: its priority on the send queue,
// the size limits of a queue slot, and the one call by which the packet
// builder and the redundancy group hand datagrams on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TRP {

// Only priority 0 (redundancy) may be dropped by the rate limiter.
enum Priority : int {
    PriorityRedundancy = 0,
    PriorityData = 1,
};

// A queue slot holds 4096 bytes; protection adds one check byte, so nothing
// longer than 4095 bytes may be queued.
constexpr size_t kSlotBytes = 4096;
constexpr size_t kMaxDatagramBytes = kSlotBytes - 1;

}  // namespace TRP

namespace Networking {

// Takes a copy of a finished datagram for sending. The queue of the sender is
// the real one; tests record what arrives.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void enqueuePacket(const uint8_t* data, uint32_t size, TRP::Priority priority) = 0;
};

}  // namespace Networking
