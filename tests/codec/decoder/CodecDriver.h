// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only stand-in for the audio source's per-block step, as far as the
// codec is concerned: the encoder choice (build the new kind, release the
// others, request a reset), the reset decision by key-frame interval, the
// pilot phase and a minimal RDS field, encoding, packing, the datagram size
// from the header length and the payload, the step adaptation and the float
// encoder's request for a reset when its predictor is broken. Each
// sent block comes out with the header fields a receiver would see.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "codec/BlockCoder.h"
#include "core/InstanceConfig.h"
#include "tests/codec/decoder/ReferenceDecoder.h"

namespace refdec {

inline constexpr uint32_t kInputRate = 192000;
inline constexpr uint32_t kBlockFrames = 2040;
inline constexpr uint32_t kBlockSamples = 408;
inline constexpr uint64_t kBlockMicros = kBlockSamples * 1000000u / kCodecRate;

// Header bits by field (format, flags, sample position and count), so that
// the table of header lengths is checked against its fields.
inline uint32_t headerBytesFromFields(const BlockHeader& h) {
    uint32_t bits = 8 + 7 + 32 + 16;  // format, seven flag bits, position, count
    if (h.streamFormat >= 1) bits += 1 + (h.stampPresent ? 17 + 20 : 0);
    if (h.streamFormat >= 3) bits += 1 + (h.peakFlag ? 11 : 0);
    return (bits + 7) / 8;
}

// Stereo tones with noise, a quadrature tone, silent stretches, mono
// stretches and bursts, all by time.
class SyntheticSignal {
public:
    explicit SyntheticSignal(uint32_t seed) : rng_(seed) {}

    void fill(float (*input)[kMaxBlockSamples], uint32_t n) {
        std::normal_distribution<double> noise(0.0, 1.0);
        for (uint32_t i = 0; i < n; ++i, ++position_) {
            const double t = double(position_) / kCodecRate;
            const double w = 2.0 * std::numbers::pi * t;
            const double featureTime = t / timeScale;
            const double seconds = std::fmod(featureTime, 12.0);
            const bool silent = stretches && seconds >= 5.0 && seconds < 5.6;
            const bool mono = stretches && seconds >= 8.0 && seconds < 9.0;
            const bool quadSilent = stretches && std::fmod(featureTime, 7.0) < 1.5;
            const bool burst = stretches && seconds >= 5.6 && seconds < 5.65;
            double left = 0.3 * std::sin(440.0 * w) + 0.15 * std::sin(3100.0 * w + 0.4) + 0.04 * std::sin(11000.0 * w) +
                          0.06 * noise(rng_);
            double right = 0.25 * std::sin(660.0 * w + 1.0) + 0.15 * std::sin(3100.0 * w) +
                           0.05 * std::sin(14500.0 * w) + 0.06 * noise(rng_);
            double quad = 0.05 * std::sin(1250.0 * w) + 0.004 * noise(rng_);
            if (mono) right = left;
            if (burst) {
                left = 1.2 * std::copysign(1.0, std::sin(97.0 * w));
                right = -left;
            }
            if (silent) left = right = 0.0;
            if (quadSilent || silent) quad = 0.0;
            input[0][i] = float(left);
            input[1][i] = float(right);
            input[2][i] = float(quad);
        }
    }

    // Off: the tones and the noise alone, a programme that needs the whole bit rate.
    bool stretches = true;
    // Below 1 the stretches come sooner and last shorter, for shortened runs.
    double timeScale = 1.0;

private:
    std::mt19937 rng_;
    uint64_t position_ = 0;
};

class CodecDriver {
public:
    struct Sent {
        BlockHeader header;
        const uint8_t* payload;
        uint32_t length;
        uint32_t resetLength;
        bool quadratureSilent;
    };

    explicit CodecDriver(TessarelInstanceConfig& config, uint32_t seed = 1) : config_(config), rng_(seed) {
        coder.reset(new BlockCoder(&config));
        input_ = std::make_unique<float[][kMaxBlockSamples]>(3);
        codedIndices = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
    }

    // One block in the given format; false when it was dropped (a refused
    // reset). The signal is anything with SyntheticSignal's fill.
    template <typename Signal>
    bool step(Signal& signal, int32_t format, Sent& sent) {
        chooseEncoder(format);
        const uint32_t threshold = uint32_t(float(kInputRate) * keyFrameInterval);
        samplesSinceReset += kBlockFrames;
        uint32_t r = 0;
        if (samplesSinceReset > threshold || resetRequested) {
            const float pilot = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
            const float rds = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
            r = coder->prepareResetPacket(format, pilot, rds, (rng_() & 1) != 0);
            if (r == BlockCoder::kResetRefused) {
                ++dropped;
                return false;
            }
            samplesSinceReset = 0;
            resetRequested = false;
        }
        uint8_t* payload = coder->payload;
        payload[r] = uint8_t(rng_());
        payload[r + 1] = uint8_t(rng_());
        const uint32_t rdsBits = rng_() % 64;
        const uint32_t rdsLength = 3 + (rdsBits + 7) / 8;
        uint8_t* rdsField = payload + r + 2;
        rdsField[0] = uint8_t(rdsBits | (rng_() & 0xC0));
        for (uint32_t i = 1; i < rdsLength; ++i) rdsField[i] = uint8_t(rng_());
        if (rdsBits % 8) rdsField[rdsLength - 1] &= uint8_t(0xFF00u >> (rdsBits % 8));

        signal.fill(input_.get(), kBlockSamples);
        float energy = 0.0f;
        uint32_t values = 0;
        bool silent;
        if (format == 0)
            silent = coder->legacyEncoder->encodeBlock(input_.get(), codedIndices.get(), kBlockSamples, energy, values);
        else if (format == 3)
            silent = coder->floatEncoder->encodeBlock(input_.get(), codedIndices.get(), kBlockSamples, energy, values);
        else
            silent = coder->doubleEncoder->encodeBlock(input_.get(), codedIndices.get(), kBlockSamples, energy, values);

        uint32_t payloadEnd = 0;
        uint8_t difference = 0;
        uint32_t quadratureLength = 0;
        coder->packEncodedBlock(codedIndices.get(), kBlockSamples, r, rdsLength, silent ? 1 : 0, payloadEnd, difference,
                                quadratureLength, coder->bitRate, format);

        sent.header.streamFormat = format;
        sent.header.reset = r > 0;
        sent.header.difference = difference != 0;
        sent.header.channel2Absent = silent;
        sent.header.stampPresent = format >= 1 && (rng_() % 3 == 0);
        sent.header.peakFlag = format == 3 && (rng_() % 2 == 0);
        sent.payload = payload;
        sent.length = payloadEnd + quadratureLength;
        sent.resetLength = r;
        sent.quadratureSilent = silent;
        const uint32_t size = headerBytesFromFields(sent.header) + sent.length;
        if (coder->doubleEncoder)
            coder->doubleEncoder->adaptStepSize(kBlockMicros, int32_t(size - r), 2 * kBlockSamples, energy, values);
        if (coder->floatEncoder)
            coder->floatEncoder->adaptStepSize(kBlockMicros, int32_t(size - r), 2 * kBlockSamples, energy, values);
        if (coder->legacyEncoder) coder->legacyEncoder->adaptStepSize(kBlockMicros, size - r, energy, values);
        if (followPredictorWatch && coder->floatEncoder && coder->floatEncoder->predictorBroken()) {
            resetRequested = true;
            ++predictorResets;
        }
        ++sentBlocks;
        if (difference) ++differenceBlocks;
        if (silent) ++quadratureSilentBlocks;
        if (r) ++resetBlocks;
        return true;
    }

    float keyFrameInterval = 5.0f;
    // Off: the float encoder's request for a reset is not followed, so that a
    // broken predictor runs on to the next key frame.
    bool followPredictorWatch = true;
    uint32_t samplesSinceReset = 0;
    bool resetRequested = true;
    std::unique_ptr<BlockCoder> coder;
    std::unique_ptr<int32_t[][kMaxBlockSamples]> codedIndices;
    uint64_t sentBlocks = 0;
    uint64_t dropped = 0;
    uint64_t differenceBlocks = 0;
    uint64_t quadratureSilentBlocks = 0;
    uint64_t resetBlocks = 0;
    uint64_t predictorResets = 0;  // resets asked for by the float encoder's watch

private:
    // Builds the format's encoder kind when it is missing and releases the
    // others, in the per-block step's order.
    void chooseEncoder(int32_t format) {
        BlockCoder& c = *coder;
        if (format == 0) {
            if (!c.legacyEncoder) {
                c.legacyEncoder = std::shared_ptr<LegacyEncoder>(new LegacyEncoder(&config_));
                c.doubleEncoder.reset();
                c.floatEncoder.reset();
                resetRequested = true;
            }
        } else if (format == 3) {
            if (!c.floatEncoder) {
                c.doubleEncoder.reset();
                c.floatEncoder = std::shared_ptr<Encoder<float, 4>>(new Encoder<float, 4>(&config_));
                c.legacyEncoder.reset();
                resetRequested = true;
            }
        } else if (!c.doubleEncoder) {
            c.doubleEncoder = std::shared_ptr<Encoder<double, 0>>(new Encoder<double, 0>(&config_));
            c.floatEncoder.reset();
            c.legacyEncoder.reset();
            resetRequested = true;
        }
    }

    TessarelInstanceConfig& config_;
    std::mt19937 rng_;
    std::unique_ptr<float[][kMaxBlockSamples]> input_;
};

}  // namespace refdec
