// SPDX-License-Identifier: GPL-3.0-or-later
// The codec's side of the audio source's per-block step: the encoder owners,
// the reset that a receiver starts decoding from, and the packing of a
// block's quantiser indices into the payload. The audio source owns one and
// forwards its operations of the same names; the encoder choice, the reset
// cadence and the rest of the payload are the per-block step's.
//
// Payload of a block: reset data (41 bytes, only in a reset block), the
// pilot phase (2 bytes), the RDS field, then the coded channels 0 and 1 (one
// joined stream, or channel 0 and the difference channel 1 - channel 0) and
// the coded channel 2 unless the encoder found it silent.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/Encoder.h"
#include "codec/LegacyEncoder.h"
#include "codec/LegacySymbolCoder.h"
#include "codec/SymbolCoder.h"
#include "core/AlignedNew.h"

class TessarelInstanceConfig;

class BlockCoder : public AlignedNew<BlockCoder> {
public:
    static constexpr uint32_t kPayloadSize = 32768;
    static constexpr uint32_t kResetLength = 41;
    static constexpr uint32_t kResetRefused = 0;
    static constexpr uint32_t kResetHeaderBytes = 5;  // levels, bit rate, flags
    static constexpr uint32_t kPilotPhaseBytes = 2;
    static constexpr uint32_t kWorkSize = 2 * kMaxBlockSamples;
    // Stream format 0 is offered at 300 to 400 kbit/s; above, its level
    // tables and its coder run out of room.
    static constexpr int32_t kLegacyMaxBitRate = 400;

    // Takes the bit rate of the stream settings; no encoder yet. Throws
    // std::invalid_argument without a configuration.
    explicit BlockCoder(TessarelInstanceConfig* config);
    BlockCoder(const BlockCoder&) = delete;
    BlockCoder& operator=(const BlockCoder&) = delete;

    // Writes the 41 bytes of reset data at the start of payload and resets
    // the encoder that exists to exactly the state they describe. Takes the
    // bit rate from the stream settings and from it the quality tier, the
    // escape width of both coders and the legacy turnover point, and for
    // format 3 the step floor. streamFormat is the format this block is
    // coded in (stored for the adaptation rule); the levels are 0..1.
    // Returns 41, or kResetRefused with nothing reset: when no encoder
    // exists, or for the legacy encoder above 400 kbit/s, which is logged
    // and posted as an error once per refused rate.
    uint32_t prepareResetPacket(int32_t streamFormat, float pilotLevel, float rdsLevel, bool rdsQuadratureFlag);

    // Codes the n indices of each channel into payload after the reset
    // data, the pilot phase and the RDS field. payloadEnd: the end of the
    // channel 0 and 1 streams; differenceFlag set to 1 when the difference
    // variant was taken (left alone otherwise); quadratureLength: the
    // channel 2 stream's bytes, written only when that stream is coded.
    // bitRate is the rate taken at the last reset (not clamped). Returns
    // quadratureLength, or quadratureSilent when channel 2 is skipped.
    uint32_t packEncodedBlock(const int32_t (*indices)[kMaxBlockSamples], uint32_t n, uint32_t resetLength,
                              uint32_t rdsLength, uint8_t quadratureSilent, uint32_t& payloadEnd,
                              uint8_t& differenceFlag, uint32_t& quadratureLength, int32_t bitRate,
                              int32_t streamFormat);

    TessarelInstanceConfig* config;                     // not owned
    int32_t bitRate;                                    // kbit/s, as set at the last reset
    std::shared_ptr<Encoder<double, 0>> doubleEncoder;  // formats 1 and 2
    std::shared_ptr<Encoder<float, 4>> floatEncoder;    // format 3
    std::shared_ptr<LegacyEncoder> legacyEncoder;       // format 0
    SymbolCoder symbolCoder;
    LegacySymbolCoder legacySymbolCoder;
    uint8_t payload[kPayloadSize];
    uint8_t scratch[kPayloadSize];  // trial coding of the difference variant
    uint8_t resetStaging[kResetLength];
    int32_t joined[kWorkSize];      // channel 0, then channel 1
    int32_t difference[kWorkSize];  // channel 0, then channel 1 - channel 0

private:
    uint32_t resetLegacyEncoder(LegacyEncoder& encoder, uint8_t* channelBlocks);

    bool refusing_ = false;
    int32_t refusedBitRate_ = 0;
};

// The legacy codec's turnover point for a bit rate: 2^s with s the rate's
// (rate - 64) / 64 rounded half up, in single precision; rates below 64
// count as 64. Equals stepDivisor for every rate.
int32_t legacyTurnoverPoint(int32_t bitRate) noexcept;
