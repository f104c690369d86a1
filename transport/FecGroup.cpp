// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/FecGroup.h"

#include <algorithm>
#include <cstring>

#include "codec/BitWriter.h"
#include "core/InstanceConfig.h"

FecGroup::FecGroup(TessarelInstanceConfig* config, Deliver deliver, const platform::MonotonicClock& clock)
    : config_(config),
      deliver_(std::move(deliver)),
      clock_(&clock),
      erasure_(std::make_unique<ErasureCodeContext>(kBlockBytes)) {
    for (int i = 0; i < kSlots; ++i) blockPointers_[i] = slots_[i].data;
    initGf256Tables();
}

FecGroup::~FecGroup() = default;

void destroyFecGroup(std::unique_ptr<FecGroup>& group) noexcept {
    group.reset();
}

void FecGroup::addDataPacket(const uint8_t* data, uint32_t length, uint64_t position, int32_t sampleCount) {
    StreamSettings& settings = config_->streamSettings;
    k_ = settings.redundancyK;
    m_ = settings.redundancyM;
    if (k_ == 0 || m_ == 0) {
        // A partial group would resume later with its old first position and
        // put its data blocks where a receiver does not look for them: drop it.
        count_ = 0;
        maxLength_ = 0;
        return;
    }
    maxLength_ = std::max(maxLength_, length);
    FecSlot& slot = slots_[count_];
    const uint32_t stored = std::min<uint32_t>(length, kBlockBytes);
    if (stored > 0) std::memcpy(slot.data, data, stored);
    slot.length = int32_t(std::min<uint32_t>(length, INT32_MAX));
    if (count_ == 0) firstPosition_ = position;

    ++count_;
    // A k beyond the slots (never offered) ends the group when they are full;
    // the code then refuses it with the usual warning.
    if (count_ >= k_ || count_ == kSlots) {
        sendRedundancyPackets(uint64_t(int64_t(sampleCount)));
        maxLength_ = 0;
        count_ = 0;
    }
}

// Pads a stored datagram of length L to the block size c: zero bytes, then a
// trailer of t bytes holding the pad count (big-endian), and t in bits 0x0C
// of byte 1, so that a receiver can cut a rebuilt block back to the datagram.
void FecGroup::padSlot(FecSlot& slot, uint32_t blockSize) noexcept {
    const uint32_t length = uint32_t(slot.length);
    if (length >= blockSize) return;
    const uint32_t pad = blockSize - length;
    std::memset(slot.data + length, 0, pad);
    if (pad < 256) {
        slot.data[1] |= 0x04;
        slot.data[blockSize - 1] = uint8_t(pad);
    } else {
        slot.data[1] |= 0x08;
        slot.data[blockSize - 2] = uint8_t(pad >> 8);
        slot.data[blockSize - 1] = uint8_t(pad);
    }
}

void FecGroup::sendRedundancyPackets(uint64_t sampleCount) {
    const uint32_t blockSize = uint32_t(std::min<uint64_t>((uint64_t(maxLength_) + 7) & ~uint64_t(7), kBlockBytes));
    for (int i = 0; i < count_; ++i) padSlot(slots_[i], blockSize);

    if (m_ < 1 ||
        erasureEncode(*erasure_, count_, m_, blockPointers_, recoveryArea_, int(blockSize)) != 0) {
        uint64_t more = 0;
        if (encodeFailures_.take(clock_->nowNs(), more)) {
            const std::string text = LogThrottle::withCount("Failed to generate data for redundant blocks", more);
            config_->statusRing().post(StatusWarning, "{}", text);
            config_->logger().log(TessarelLogger::LevelWarning, "{}", text);
        }
        return;
    }

    const uint32_t total = kHeaderBytes + blockSize;
    for (int j = 0; j < m_; ++j) {
        if (total > TRP::kMaxDatagramBytes) {
            uint64_t more = 0;
            if (oversizeRedundancy_.take(clock_->nowNs(), more)) {
                config_->logger().log(TessarelLogger::LevelError, "{}",
                                      LogThrottle::withCount(fmt::format("Redundancy packet too large: {} bytes", total),
                                                             more));
            }
            continue;
        }
        std::memset(redundancyBuffer_, 0, kHeaderBytes);
        BitWriter header;
        header.reset(redundancyBuffer_, sizeof redundancyBuffer_);
        header.write(uint32_t(config_->streamSettings.streamFormat.load()) & 0xFF, 8);
        header.writeFlag(true);  // redundancy marker
        header.write(uint32_t(firstPosition_), 32);
        header.write(uint32_t(sampleCount) & 0xFFFF, 16);
        header.write(uint32_t(j), 8);
        header.write(uint32_t(count_) & 0xFF, 8);
        header.write(uint32_t(m_) & 0xFF, 8);
        std::memcpy(redundancyBuffer_ + kHeaderBytes, recoveryArea_ + size_t(j) * blockSize, blockSize);
        deliver_(redundancyBuffer_, total, -1, TRP::PriorityRedundancy);
    }
}
