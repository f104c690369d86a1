// SPDX-License-Identifier: GPL-3.0-or-later
// The packet builder of the stream: turns every coded block into a data
// datagram with a bit-packed header, queues it with priority 1, hands it to
// the redundancy group and advances the stream's sample position. It is also
// the sender: the datagrams go into its own queue and out to its
// destinations.
//
// Data header, most significant bit first, fields running on across bytes:
//   format 8 | redundancy marker 1 (0) | reset 1 | difference 1 | encoder 1 |
//   trailer size 2 (0 when sent) | source 1 |
//   [formats 1-3] stamp flag 1, and when set: stamp code 17, stamp position 20 |
//   [format 3] peak flag 1, and when set: peak code 11 |
//   sample position 32 | sample count 16 | zero bits to the byte boundary.
#pragma once

#include <cstdint>
#include <memory>

#include "core/LogThrottle.h"
#include "transport/FecGroup.h"
#include "transport/Packet.h"
#include "transport/Sender.h"

class TessarelInstanceConfig;

class TRPSender : public Networking::Sender {
public:
    static constexpr uint64_t kPositionModulus = uint64_t(1) << 32;

    // Starts at a random sample position, so that receivers never mistake a
    // restarted stream for the old one.
    explicit TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options = {});
    // Starts at the given position.
    TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options, uint64_t startPosition);
    // The builder alone: datagrams go to sink instead of this sender's queue
    // (whose threads then idle).
    TRPSender(TessarelInstanceConfig* config, Networking::PacketSink& sink);
    TRPSender(TessarelInstanceConfig* config, Networking::PacketSink& sink, uint64_t startPosition);
    ~TRPSender() override;
    TRPSender(const TRPSender&) = delete;
    TRPSender& operator=(const TRPSender&) = delete;

    // Encode thread only. Returns the datagram's full length (header plus
    // payload), also when it was too large to be sent.
    uint32_t sendBlock(const uint8_t* payload, int32_t format, uint32_t payloadLength, int32_t sampleCount,
                       bool reset, bool differenceCoded, bool encoderFlag, bool soundcardSource,
                       bool stampPresent, float stampPosition, int32_t stampCode, float peak);

    // Queues a finished datagram; the position is not used.
    void deliverPacket(const uint8_t* data, uint32_t length, int64_t position, TRP::Priority priority);

    uint64_t samplePosition() const noexcept { return samplePosition_; }

private:
    // The one that builds the group; a null sink is this sender's own queue.
    TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options, Networking::PacketSink* sink,
              uint64_t startPosition);

    Networking::PacketSink& sink_;
    uint64_t samplePosition_ = 0;
    const uint64_t positionModulus_ = kPositionModulus;
    alignas(64) uint8_t packetBuffer_[TRP::kSlotBytes] = {};
    LogThrottle oversizeBlocks_;  // the too-large line repeats per block
    std::unique_ptr<FecGroup> fecGroup_;
};
