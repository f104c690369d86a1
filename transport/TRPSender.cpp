// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/TRPSender.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "codec/BitWriter.h"
#include "core/InstanceConfig.h"
#include "transport/Sodium.h"

namespace {

constexpr float kStampScale = std::bit_cast<float>(0x417FFFF0u);  // 16 - 2^-16
constexpr float kPeakLimit = std::bit_cast<float>(0x3F7FDF3Bu);   // 0.9995

// p x 16 in single precision, truncated toward zero. Out-of-range and
// negative values wrap the way a 64-bit conversion does; only the low 20 bits
// are sent.
uint32_t codeStampPosition(float position) noexcept {
    const float scaled = position * kStampScale;
    if (!(std::fabs(scaled) < 9.2e18f)) return 0;
    return uint32_t(uint64_t(int64_t(scaled)));
}

// min(2047, trunc(sqrt(peak) x 2047) + 1). A peak is an absolute value; a
// negative one counts as 0.
uint32_t codePeak(float peak) noexcept {
    const float root = peak > 0.0f ? std::sqrt(peak) : 0.0f;
    const uint32_t code = uint32_t(root * 2047.0f) + 1;
    return std::min<uint32_t>(code, 2047);
}

// A start drawn uniformly from 32768 steps over the 32-bit position range.
uint64_t randomStartPosition(TessarelInstanceConfig* config) {
    TRP::requireSodium(config);
    const uint32_t r = randombytes_uniform(32768);
    return uint64_t((double(r) / 32767.0) * 4294967296.0);
}

}  // namespace

TRPSender::TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options)
    : TRPSender(config, std::move(options), randomStartPosition(config)) {}

TRPSender::TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options, uint64_t startPosition)
    : TRPSender(config, std::move(options), nullptr, startPosition) {}

TRPSender::TRPSender(TessarelInstanceConfig* config, Networking::PacketSink& sink)
    : TRPSender(config, sink, randomStartPosition(config)) {}

TRPSender::TRPSender(TessarelInstanceConfig* config, Networking::PacketSink& sink, uint64_t startPosition)
    : TRPSender(config, {}, &sink, startPosition) {}

TRPSender::TRPSender(TessarelInstanceConfig* config, Networking::SenderOptions options, Networking::PacketSink* sink,
                     uint64_t startPosition)
    : Networking::Sender(config, std::move(options)),
      sink_(sink ? *sink : *this),
      fecGroup_(std::make_unique<FecGroup>(
          config,
          [this](const uint8_t* data, uint32_t length, int64_t position, TRP::Priority priority) {
              deliverPacket(data, length, position, priority);
          },
          clock())) {
    samplePosition_ = startPosition;
}

TRPSender::~TRPSender() {
    destroyFecGroup(fecGroup_);
}

void TRPSender::deliverPacket(const uint8_t* data, uint32_t length, int64_t, TRP::Priority priority) {
    sink_.enqueuePacket(data, length, priority);
}

uint32_t TRPSender::sendBlock(const uint8_t* payload, int32_t format, uint32_t payloadLength, int32_t sampleCount,
                              bool reset, bool differenceCoded, bool encoderFlag, bool soundcardSource,
                              bool stampPresent, float stampPosition, int32_t stampCode, float peak) {
    constexpr size_t kLongestHeader = 15;
    std::memset(packetBuffer_, 0, kLongestHeader + 1);
    BitWriter header;
    header.reset(packetBuffer_, sizeof packetBuffer_);
    header.write(uint32_t(format) & 0xFF, 8);
    header.writeFlag(false);  // redundancy marker
    header.writeFlag(reset);
    header.writeFlag(differenceCoded);
    header.writeFlag(encoderFlag);
    header.write(0, 2);  // trailer size: only the group's padded copies carry one
    header.writeFlag(soundcardSource);
    if (format >= 1) {
        header.writeFlag(stampPresent);
        if (stampPresent) {
            header.write(uint32_t(stampCode) & 0x1FFFF, 17);
            header.write(codeStampPosition(stampPosition) & 0xFFFFF, 20);
        }
    }
    config_->peakHold.raiseTo(peak);
    if (format >= 3) {
        const bool peakPresent = peak < kPeakLimit;  // false for NaN
        header.writeFlag(peakPresent);
        if (peakPresent) header.write(codePeak(peak), 11);
    }
    header.write(uint32_t(samplePosition_), 32);
    header.write(uint32_t(sampleCount) & 0xFFFF, 16);
    const size_t headerBytes = header.length();

    const uint64_t fullLength = uint64_t(headerBytes) + payloadLength;
    const uint32_t total = uint32_t(std::min<uint64_t>(fullLength, UINT32_MAX));
    const size_t copied = std::min<size_t>(payloadLength, TRP::kSlotBytes - headerBytes);
    if (copied > 0) std::memcpy(packetBuffer_ + headerBytes, payload, copied);

    if (fullLength > TRP::kMaxDatagramBytes) {
        // A cut datagram would be corrupt at every receiver: send nothing. The
        // group still records the full length, so it refuses its redundancy
        // rather than let receivers rebuild a group with a hole in it.
        uint64_t more = 0;
        if (oversizeBlocks_.take(clock().nowNs(), more)) {
            config_->logger().log(TessarelLogger::LevelError, "{}",
                                  LogThrottle::withCount(fmt::format("Packet too large! {} bytes", fullLength), more));
        }
    } else {
        sink_.enqueuePacket(packetBuffer_, total, TRP::PriorityData);
    }
    fecGroup_->addDataPacket(packetBuffer_, total, samplePosition_, sampleCount);

    samplePosition_ = (samplePosition_ + uint32_t(sampleCount)) % positionModulus_;
    return total;
}
