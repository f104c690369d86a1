// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/BlockCoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "codec/ResetData.h"
#include "core/InstanceConfig.h"

namespace {

TessarelInstanceConfig* requireConfig(TessarelInstanceConfig* config) {
    if (!config) throw std::invalid_argument("BlockCoder needs an instance configuration");
    return config;
}

// The legacy codec's reset bytes and the values read back from them.
uint8_t legacySampleByte(double x) noexcept {
    // Silence becomes 128 and reads back as exactly 0. An input of 1.0 gives 256, one more than a
    // byte holds, so that end is left to saturatedByte.
    return saturatedByte(std::clamp(x, -1.0, 1.0) * 128.0 + 128.0);
}
uint8_t legacyPowerByte(double residualPower) noexcept {
    // Full scale is a power of 0.05: anything larger is sent as 255 and reads back as 0.05.
    return saturatedByte(std::min(residualPower * 20.0, 1.0) * 255.0);
}
uint8_t legacyFactorByte(double stepFactor) noexcept {
    // The square root is coded, which spaces small factors more finely; 255 stands for 64, because
    // sqrt(64) x 0.125 = 1.
    return saturatedByte(std::min(std::sqrt(stepFactor) * 0.125, 1.0) * 255.0);
}
double legacySampleValue(uint8_t byte) noexcept {
    return (int32_t{byte} - 128) * 0.0078125;
}
double legacyPowerValue(uint8_t byte) noexcept {
    return byte * (1.0 / 255.0) * 0.05;
}
double legacyFactorValue(uint8_t byte) noexcept {
    const double root = byte * 8.0 * (1.0 / 255.0);
    return root * root;
}

}  // namespace

int32_t legacyTurnoverPoint(int32_t bitRate) noexcept {
    // Below 64 kbit/s the difference would wrap; from about 2000 kbit/s on
    // the power would leave the integer range. Neither rate is sent.
    constexpr int kMaxExponent = 30;
    const uint32_t excess = static_cast<uint32_t>(std::max(bitRate, 64) - 64);
    // At 300 kbit/s this is 236 / 64 + 0.5 = 4.1875, cut to 4, so the result is 16; at 400 it is
    // 5.75, giving 32.
    const int exponent = static_cast<int>(static_cast<float>(excess) * 0.015625f + 0.5f);
    return int32_t{1} << std::min(exponent, kMaxExponent);
}

// The null check must stay in the initialiser of config, the first member: the ones after it
// already use the pointer.
BlockCoder::BlockCoder(TessarelInstanceConfig* instanceConfig)
    : config(requireConfig(instanceConfig)),
      bitRate(instanceConfig->streamSettings.bitRate),
      symbolCoder(instanceConfig),
      legacySymbolCoder(instanceConfig),
      payload{},
      scratch{},
      resetStaging{},
      joined{},
      difference{} {}

// Puts the encoder through the loss a receiver sees: the samples, power and step factor of
// channels 0 and 1 are turned into bytes, then replaced by what those bytes decode to. Returns the
// largest levelBits of the three quantisers, which becomes the escape width.
uint32_t BlockCoder::resetLegacyEncoder(LegacyEncoder& encoder, uint8_t* channelBlocks) {
    TessarelLogger::Logger& logger = config->logger();
    logger.log(TessarelLogger::LevelTrace, "Encoder state reset");
    for (int c = 0; c < 2; ++c) {
        uint8_t* block = channelBlocks + kResetChannelBlockBytes * c;
        LegacyHistoryRing& ring = encoder.history[c];
        LegacyChannelQuality& q = encoder.quality[c];
        const uint32_t w = ring.writeIndex % kLegacyMainLength;
        for (uint32_t j = 0; j < kLegacyMainLength; ++j)
            block[j] = legacySampleByte(ring.samples[(w + j) % kLegacyMainLength]);
        block[kResetHistoryBytes] = legacyPowerByte(q.residualPower);
        block[kResetHistoryBytes + 1] = legacyFactorByte(q.stepFactor);
        logger.log(TessarelLogger::LevelTrace, "1 rR {}, qS {}", q.residualPower, q.stepFactor);
        // A separate loop, since block runs in order from the write index while the ring is
        // rotated: with w = 5, storing samples[0] during the first loop would destroy a value not
        // yet converted.
        for (uint32_t j = 0; j < kLegacyMainLength; ++j) ring.samples[j] = legacySampleValue(block[j]);
        ring.writeIndex = 0;
        q.residualPower = legacyPowerValue(block[kResetHistoryBytes]);
        q.stepFactor = legacyFactorValue(block[kResetHistoryBytes + 1]);
        logger.log(TessarelLogger::LevelTrace, "2 rR {}, qS {}", q.residualPower, q.stepFactor);
    }
    // The reset bytes describe channels 0 and 1 only, so the third history starts from zeros,
    // which need no transmission.
    std::fill(encoder.history[2].samples, encoder.history[2].samples + kLegacyQuadLength, 0.0);
    encoder.history[2].writeIndex = 0;
    encoder.bitBucket = 0;
    encoder.bitRate = bitRate;

    const uint32_t divisor = static_cast<uint32_t>(stepDivisor(bitRate));
    LegacyQuantizer<1>* quantizers[3] = {encoder.channelQuantizers[0].get(), encoder.channelQuantizers[1].get(),
                                         &encoder.quadQuantizer};
    uint32_t widest = 0;
    for (int c = 0; c < 3; ++c) {
        encoder.quality[c].levelCount = quantizers[c]->buildLevels(divisor);
        widest = std::max(widest, levelBits(encoder.quality[c].levelCount));
    }
    return widest;
}

uint32_t BlockCoder::prepareResetPacket(int32_t streamFormat, float pilotLevel, float rdsLevel,
                                        bool rdsQuadratureFlag) {
    if (!doubleEncoder && !floatEncoder && !legacyEncoder) return kResetRefused;
    const int32_t rate = config->streamSettings.bitRate;
    TessarelLogger::Logger& logger = config->logger();
    if (!doubleEncoder && !floatEncoder && rate > kLegacyMaxBitRate) {
        // A refusal is reported again only after the rate changes or a reset gets past this check;
        // repeated attempts at one rate would otherwise fill the log.
        if (!refusing_ || refusedBitRate_ != rate) {
            constexpr const char* kText = "Bit rate {} kbit/s is not available for stream format 0 (at most {} kbit/s)";
            logger.log(TessarelLogger::LevelError, kText, rate, kLegacyMaxBitRate);
            config->statusRing().post(StatusError, kText, rate, kLegacyMaxBitRate);
            refusing_ = true;
            refusedBitRate_ = rate;
        }
        return kResetRefused;
    }
    refusing_ = false;

    // Set before the encoder branches because resetLegacyEncoder reads the member. It stays
    // unclamped, as do the rate bytes of the header; only the encoder's own rate, tier and step
    // floor follow the clamped value.
    bitRate = rate;
    logger.log(TessarelLogger::LevelTrace, "Preparing reset packet");
    uint8_t* channelBlocks = resetStaging + kResetHeaderBytes;
    uint32_t escapeBits;
    if (doubleEncoder) {
        Encoder<double, 0>& e = *doubleEncoder;
        e.resetState(channelBlocks);
        e.streamFormat = streamFormat;
        const uint32_t r = clampCodecBitRate<double>(static_cast<uint32_t>(bitRate));
        e.bitRate = static_cast<int32_t>(r);
        e.quality[0].tier = e.quality[1].tier = quantizerTierForBitRate<double>(r);
        escapeBits = static_cast<uint32_t>(e.channelQuantizers[0]->tiers[e.quality[0].tier].bits);
    } else if (floatEncoder) {
        Encoder<float, 4>& e = *floatEncoder;
        e.resetState(channelBlocks);
        e.streamFormat = streamFormat;
        const uint32_t r = clampCodecBitRate<float>(static_cast<uint32_t>(bitRate));
        e.bitRate = static_cast<int32_t>(r);
        // After the qS bytes: they carry the factors from before the floor.
        const float floor = resetStepFloor(r);
        for (int c = 0; c < 2; ++c) {
            e.quality[c].tier = quantizerTierForBitRate<float>(r);
            e.channelQuantizers[c]->minStepFactor = floor;
            e.quality[c].stepFactor = floorAt(e.quality[c].stepFactor, floor);
        }
        escapeBits = static_cast<uint32_t>(e.channelQuantizers[0]->tiers[e.quality[0].tier].bits);
    } else {
        escapeBits = resetLegacyEncoder(*legacyEncoder, channelBlocks);
    }

    legacySymbolCoder.setTurnoverPoint(legacyTurnoverPoint(bitRate));
    legacySymbolCoder.escapeBits = escapeBits;
    symbolCoder.escapeBits = escapeBits;

    resetStaging[0] = saturatedByte(pilotLevel * 255.0f);
    resetStaging[1] = saturatedByte(rdsLevel * 255.0f);
    // High byte first: 320 is sent as 0x01, 0x40.
    resetStaging[2] = static_cast<uint8_t>(static_cast<uint32_t>(bitRate) >> 8);
    resetStaging[3] = static_cast<uint8_t>(static_cast<uint32_t>(bitRate));
    resetStaging[4] = rdsQuadratureFlag ? 0x80 : 0x00;
    std::copy(resetStaging, resetStaging + kResetLength, payload);
    return kResetLength;
}

// Codes the joined stream straight into payload, tries the difference variant in scratch at the
// same offset, and copies that over when it is shorter. Channel 2 is coded last because it begins
// where the chosen variant ends.
uint32_t BlockCoder::packEncodedBlock(const int32_t (*indices)[kMaxBlockSamples], uint32_t n, uint32_t resetLength,
                                      uint32_t rdsLength, uint8_t quadratureSilent, uint32_t& payloadEnd,
                                      uint8_t& differenceFlag, uint32_t& quadratureLength, int32_t rate,
                                      int32_t streamFormat) {
    // joined and difference hold 2 x kMaxBlockSamples values, so a larger n would overrun them.
    n = std::min(n, kMaxBlockSamples);
    uint32_t largest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t first = indices[0][i];
        const int32_t second = indices[1][i];
        joined[i] = first;
        joined[n + i] = second;
        difference[i] = first;
        // Unsigned arithmetic wraps where a signed difference could overflow. For first = 5 and
        // second = -3 it gives 2^32 - 8, stored as -8, and 0u - d yields the magnitude 8.
        const uint32_t d = static_cast<uint32_t>(second) - static_cast<uint32_t>(first);
        difference[n + i] = static_cast<int32_t>(d);
        largest = std::max(largest, static_cast<int32_t>(d) < 0 ? 0u - d : d);
    }

    const uint64_t start = uint64_t{resetLength} + rdsLength + kPilotPhaseBytes;
    // With no byte left for coding, payloadEnd is the whole payload size, and differenceFlag and
    // quadratureLength keep the caller's values.
    if (start >= kPayloadSize) {
        payloadEnd = kPayloadSize;
        return 0;
    }
    const uint32_t begin = static_cast<uint32_t>(start);
    const uint32_t capacity = kPayloadSize - begin;
    const bool legacy = streamFormat == 0;
    auto code = [&](const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t room,
                    LegacySymbolCoder::Build build) {
        return legacy ? legacySymbolCoder.huffmanEncode(symbols, count, out, room, build)
                      : symbolCoder.encodeSymbols(symbols, count, out, room, rate, streamFormat);
    };

    // A result of 0 leaves payloadEnd at begin, and then no difference variant can be shorter.
    payloadEnd = begin + code(joined, 2 * n, payload + begin, capacity, LegacySymbolCoder::Build::Channel);

    const uint32_t escapeBits = legacy ? legacySymbolCoder.escapeBits : symbolCoder.escapeBits;
    // The largest magnitude that fits the escape width: 5 bits give 31. Widths from 32 on are
    // handled apart, as a shift by 64 or more is undefined. A block with a larger difference skips
    // the variant.
    const uint64_t widest = escapeBits >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << escapeBits) - 1;
    if (largest <= widest) {
        // Unlike the joined variant this makes two separate streams, the second starting at the
        // byte after the first and limited to the room left.
        const uint32_t c = code(difference, n, scratch + begin, capacity, LegacySymbolCoder::Build::Channel);
        const uint32_t d =
            c == 0 ? 0 : code(difference + n, n, scratch + begin + c, capacity - c, LegacySymbolCoder::Build::Channel);
        // Only a complete variant may win; on a tie the joined stream stays.
        if (c > 0 && d > 0 && begin + c + d < payloadEnd) {
            differenceFlag = 1;
            std::copy(scratch + begin, scratch + begin + c + d, payload + begin);
            payloadEnd = begin + c + d;
        }
    }

    if (quadratureSilent) return quadratureSilent;
    quadratureLength =
        code(indices[2], n, payload + payloadEnd, kPayloadSize - payloadEnd, LegacySymbolCoder::Build::Quadrature);
    return quadratureLength;
}
