// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only reference decoder. From the payload bytes of each block and the
// header fields that travel with it, it rebuilds every sample the encoder
// reconstructed: it starts at a block with reset data, reads the reset data,
// skips the pilot phase and the RDS field, decodes the coded streams and
// runs the codec's predictors, steps and adaptation on what it decoded.
//
// Its reset-data parser, the RDS skip and the stream decoders are its own.
// For prediction, the level tables, the float step floor and the step
// adaptation it calls the codec's kernels, which are the encoder's very
// arithmetic. A block is decoded whole before any state changes, so a
// rejected block leaves the decoder as it was.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "codec/LegacyEncoder.h"
#include "codec/ResetData.h"
#include "codec/ResidualQuantization.h"
#include "codec/StepAdaptation.h"
#include "codec/quantizer/Quantizer.h"
#include "tests/codec/decoder/StreamDecoders.h"

namespace refdec {

// Five leading bytes (pilot level, RDS level, a two-byte rate and a flag byte) and two channel
// blocks of 18 bytes: 5 + 2 * 18 = 41. parseResetData depends on this layout.
inline constexpr uint32_t kResetBytes = 41;
inline constexpr uint32_t kCodecRate = 38400;

// What the datagram header says about its payload.
struct BlockHeader {
    int32_t streamFormat = 3;
    bool reset = false;           // 0x40: reset data first
    bool difference = false;      // 0x20: channel 0 and the difference
    bool channel2Absent = false;  // 0x10: no channel 2 stream
    // This flag and peakFlag change nothing in how the payload is decoded. They set the header
    // length, which counts towards the bytes that steer the step adaptation.
    bool stampPresent = false;    // formats 1 to 3
    bool peakFlag = false;        // format 3
};

// Bytes of the datagram header in front of the payload.
inline uint32_t headerBytes(const BlockHeader& h) {
    // Formats 1 and 2 ignore peakFlag. In the default case it adds two bytes with a stamp (13 to
    // 15) but one without (9 to 10).
    switch (h.streamFormat) {
        case 0:
            return 8;
        case 1:
        case 2:
            return h.stampPresent ? 13 : 8;
        default:
            if (h.stampPresent) return h.peakFlag ? 15 : 13;
            return h.peakFlag ? 10 : 9;
    }
}

// The bytes are kept raw, because the legacy and the predictive codec scale the same history,
// power and factor bytes by different rules.
struct ResetData {
    uint8_t pilotLevel = 0;
    uint8_t rdsLevel = 0;
    int32_t bitRate = 0;  // kbit/s, as the encoder took it from the settings
    bool quadratureFlag = false;
    struct Channel {
        uint8_t history[16];
        uint8_t power;
        uint8_t factor;
    } channels[2];
};

// No length is passed in, so the caller must have checked that kResetBytes bytes are readable at
// p.
inline ResetData parseResetData(const uint8_t* p) {
    ResetData r;
    r.pilotLevel = p[0];
    r.rdsLevel = p[1];
    // High byte first, then read as signed: 0x00 0x80 gives 128, while 0xFF 0xFF gives -1.
    r.bitRate = int16_t(uint16_t(p[2] << 8 | p[3]));
    r.quadratureFlag = (p[4] & 0x80) != 0;
    for (int c = 0; c < 2; ++c) {
        // The channel blocks start at offsets 5 and 23, so the last byte read is at offset 40.
        const uint8_t* block = p + 5 + 18 * c;
        std::copy(block, block + 16, r.channels[c].history);
        r.channels[c].power = block[16];
        r.channels[c].factor = block[17];
    }
    return r;
}

// The RDS field: N (bits 0..5 of its first byte) data bits after 3 bytes.
inline size_t rdsFieldLength(uint8_t first) {
    // The bit count is rounded up to whole bytes: N = 0 gives 3, N = 9 gives 3 + 2 = 5, and the
    // largest N, 63, gives 11.
    return 3 + ((first & 0x3Fu) + 7) / 8;
}

// The state of the predictive codec of formats 1 to 3.
template <typename T>
struct PredictiveState {
    using C = CodecConstants<T>;
    using Main = ChannelPredictor<T, C::kMainOrder>;
    using Quad = ChannelPredictor<T, C::kQuadOrder>;
    static constexpr int kMainLength = Main::kLength;
    static constexpr int kQuadLength = Quad::kLength;

    Main predictors[2];
    Quad quadPredictor;
    // Rings 0 and 1 belong to the main channels and ring 2 to the quadrature channel.
    HistoryRing<T> history[3]{};
    ChannelQuality<T> quality[2]{};
    T minStepFactor[2]{};
    int32_t bitRate = 0;       // clamped
    int32_t streamFormat = 0;  // of the last reset: picks the adaptation rule
    // Zeroed at a reset and handed to the step adaptation after each block, so it must live as
    // long as the state does.
    int32_t bitBucket = 0;
    int tier = 0;
    // The main channels' steps are kept per sample because the quadrature step at sample i is
    // derived from both of them.
    T steps[2][kMaxBlockSamples]{};
};

// The counterpart of PredictiveState for format 0. It carries its own level table, since that
// table depends on the rate of the last reset.
struct LegacyState {
    LegacyPredictor<kLegacyMainLength> predictors[2];
    LegacyPredictor<kLegacyQuadLength> quadPredictor;
    LegacyHistoryRing history[3]{};
    LegacyChannelQuality quality[3]{};
    int32_t bitRate = 0;
    int32_t bitBucket = 0;
    double divisor = 1.0;
    LegacyQuantizer<1> levels{nullptr};
    double steps[2][kMaxBlockSamples]{};
};

class ReferenceDecoder {
public:
    // Format 0 is Legacy, formats 1 and 2 are Double and format 3 is Float. None lasts until the
    // first accepted reset block.
    enum class Kind { None, Legacy, Double, Float };

    ReferenceDecoder()
        : doubleLevels_(new Quantizer<double, 1>(nullptr)),
          floatLevels_(new Quantizer<float, 1>(nullptr)),
          scratchLevels_(new LegacyQuantizer<1>(nullptr)) {}

    // Decodes one block of n samples per channel; on an error nothing changes.
    Error decodeBlock(const BlockHeader& header, const uint8_t* payload, size_t length, uint32_t n) {
        if (header.streamFormat < 0 || header.streamFormat > 3) return Error::UnknownFormat;
        // The step arrays in the codec states hold kMaxBlockSamples entries per channel, so a
        // larger n would write past them.
        if (n > kMaxBlockSamples) return Error::BadBlockSize;
        const Kind kind = kindOf(header.streamFormat);
        // Formats 1 and 2 share a kind, so a block may move between them without reset data. The
        // adaptation rule then stays that of the last reset.
        if (!header.reset) {
            if (kind_ == Kind::None) return Error::BeforeFirstReset;
            if (kind != kind_) return Error::FormatWithoutReset;
        }

        size_t offset = 0;
        // Work on a copy: a block without reset data inherits the current values, and a rejected
        // one leaves params_ alone.
        Params params = params_;
        ResetData reset;
        if (header.reset) {
            if (length < kResetBytes) return Error::TruncatedPayload;
            reset = parseResetData(payload);
            if (Error e = paramsFor(kind, reset.bitRate, params); e != Error::None) return e;
            offset = kResetBytes;
        }
        // Two pilot bytes and the first RDS byte must be there before that byte can be read for
        // the field's length.
        if (length < offset + 3) return Error::TruncatedPayload;
        offset += 2;  // pilot phase
        const size_t rds = rdsFieldLength(payload[offset]);
        if (length < offset + rds) return Error::TruncatedPayload;
        offset += rds;

        std::array<std::vector<int32_t>, 3> decoded;
        // The zeros matter for channel 2: when its stream is absent, they are its indices.
        for (auto& v : decoded) v.assign(n, 0);
        // Decodes one stream at offset and moves offset past it on success. Streams start on whole
        // bytes, so the next one begins right after the bytes used.
        auto stream = [&](int32_t* out, uint32_t count) {
            size_t used = 0;
            // Formats 1 and 2 store their band counts in 3 bits, format 3 in 4.
            const Error e = header.streamFormat == 0
                                ? decodeLegacyStream(payload + offset, length - offset, count, params.turnover,
                                                     params.escapeBits, out, used)
                                : decodeSymbolStream(payload + offset, length - offset, count, params.packRate,
                                                     header.streamFormat < 3 ? 3 : 4, params.escapeBits, out, used);
            if (e == Error::None) offset += used;
            return e;
        };
        // The difference is between indices, not samples: index 5 with difference -2 gives index 3
        // in channel 1. The sum is taken unsigned so that extreme values wrap instead of
        // overflowing a signed integer; the range check below judges the result.
        if (header.difference) {
            std::vector<int32_t> difference(n);
            if (Error e = stream(decoded[0].data(), n); e != Error::None) return e;
            if (Error e = stream(difference.data(), n); e != Error::None) return e;
            for (uint32_t i = 0; i < n; ++i) decoded[1][i] = int32_t(uint32_t(decoded[0][i]) + uint32_t(difference[i]));
        } else {
            // Without the difference flag both main channels share one stream and one code,
            // channel 0 first. It must be decoded as 2n symbols in one go, since a zero run may
            // cross from one channel into the other.
            std::vector<int32_t> joined(2 * size_t(n));
            if (Error e = stream(joined.data(), 2 * n); e != Error::None) return e;
            std::copy_n(joined.begin(), n, decoded[0].begin());
            std::copy_n(joined.begin() + n, n, decoded[1].begin());
        }
        if (!header.channel2Absent)
            if (Error e = stream(decoded[2].data(), n); e != Error::None) return e;
        // The streams must fill the payload exactly.
        if (offset != length) return Error::TrailingBytes;
        // Valid indices run from -(limit - 1) to limit - 1. The check has to follow the channel 1
        // sum, which can leave the table even when both of its terms lie inside it.
        for (int c = 0; c < 3; ++c) {
            const int32_t limit = c < 2 ? params.mainLevels : params.quadLevels;
            for (int32_t index : decoded[c])
                if (index <= -limit || index >= limit) return Error::IndexOutOfRange;
        }

        // No error is returned from here on, so state may change. The reset comes before the
        // switch below because it sets kind_ and prepares the state that the switch picks.
        if (header.reset) applyReset(kind, reset, header.streamFormat);
        params_ = params;
        indices = std::move(decoded);
        // Whole microseconds, rounded down: 1024 samples give 26666. The product fits 32 bits up
        // to n = 4294, so a larger block limit would need a wider type.
        const uint32_t blockMicros = n * 1000000u / kCodecRate;
        const uint32_t datagramBytes = headerBytes(header) + uint32_t(length);
        // The adaptation is not charged for the reset data, though the header, pilot and RDS bytes
        // do count. The measured bit rate below includes all of them.
        const uint32_t codedBytes = datagramBytes - (header.reset ? kResetBytes : 0);
        switch (kind_) {
            case Kind::Legacy:
                reconstructLegacy(n, blockMicros, codedBytes);
                break;
            case Kind::Double:
                reconstruct(*double_, *doubleLevels_, n, blockMicros, codedBytes);
                break;
            case Kind::Float:
                reconstruct(*float_, *floatLevels_, n, blockMicros, codedBytes);
                break;
            case Kind::None:
                break;
        }
        totalBits_ += 8.0 * datagramBytes;
        totalMicros_ += blockMicros;
        ++blocks_;
        return Error::None;
    }

    Kind kind() const { return kind_; }
    // The three state accessors dereference pointers that stay null until a reset of that kind has
    // been accepted, so check kind() first.
    const PredictiveState<double>& doubleState() const { return *double_; }
    const PredictiveState<float>& floatState() const { return *float_; }
    const LegacyState& legacyState() const { return *legacy_; }
    uint32_t escapeBits() const { return params_.escapeBits; }
    int32_t turnoverPoint() const { return params_.turnover; }
    const ResetData& lastReset() const { return lastReset_; }
    uint64_t blocks() const { return blocks_; }

    // kbit/s over the decoded blocks, datagram headers included.
    double achievedBitRate() const { return totalMicros_ > 0 ? totalBits_ * 1000.0 / totalMicros_ : 0.0; }
    // The codec state and the block count are left as they are.
    void restartRateMeasure() {
        totalBits_ = 0.0;
        totalMicros_ = 0.0;
    }

    // The decoded indices and reconstructed samples of the last block.
    std::array<std::vector<int32_t>, 3> indices;
    std::array<std::vector<double>, 3> samples;

private:
    // What is needed to parse a payload, derived from the rate in the reset data. It is kept
    // between blocks because blocks without reset data carry no rate.
    struct Params {
        int32_t packRate = 0;  // band widths of formats 1 to 3
        uint32_t escapeBits = 0;
        int32_t turnover = 1;
        int32_t mainLevels = 0;
        int32_t quadLevels = 0;
    };

    // Everything but 0 and 3 maps to Double, so the format range must be checked beforehand.
    static Kind kindOf(int32_t format) { return format == 0 ? Kind::Legacy : format == 3 ? Kind::Float : Kind::Double; }

    template <typename T>
    static void predictiveParams(const Quantizer<T, 1>& levels, int32_t rate, Params& p) {
        const int tier = quantizerTierForBitRate<T>(uint32_t(rate));
        p.escapeBits = uint32_t(levels.tiers[tier].bits);
        p.mainLevels = levels.tiers[tier].levelCount;
        // The quadrature channel uses tier 0 at every rate. This must match the table that
        // reconstruct() uses for it, or the range check would test the wrong limit.
        p.quadLevels = levels.tiers[0].levelCount;
    }

    Error paramsFor(Kind kind, int32_t rate, Params& p) {
        // The rate goes in as sent. The clamped rate in PredictiveState serves the tier and the
        // adaptation, not the band widths.
        p.packRate = rate;
        // The legacy coder's turnover point: 2^round((rate - 64) / 64), rates below 64 as 64.
        const int64_t exponent = int64_t((std::max<int64_t>(rate, 64) - 64) / 64.0 + 0.5);
        if (kind == Kind::Legacy) {
            // No format 0 code exists with more than 512 leaves.
            if (exponent > 7) return Error::BadDescription;
            // Rate 96 gives exponent 1 and turnover 2. Rate 543 still gives exponent 7, turnover
            // 128 and 2 * 128 + 3 = 259 leaves; from rate 544 the exponent is 8, which would need
            // 515.
            p.turnover = int32_t(1) << exponent;
            // Built in the scratch table, because the block may still be rejected and the table in
            // legacy_ must then be unchanged.
            const int32_t count = scratchLevels_->buildLevels(uint32_t(stepDivisor(rate)));
            uint32_t bits = 0;
            while ((int64_t(1) << bits) < count) ++bits;
            // The smallest width whose range covers the level count: 100 levels need 7 bits.
            p.escapeBits = bits;
            p.mainLevels = p.quadLevels = count;
        } else {
            // Capped so that the shift stays within int32_t; rate 2016 already gives exponent 31.
            // The stream decoder of these formats does not take the turnover point, which is there
            // for turnoverPoint().
            p.turnover = exponent > 30 ? int32_t(1) << 30 : int32_t(1) << exponent;
            if (kind == Kind::Double)
                predictiveParams(*doubleLevels_, rate, p);
            else
                predictiveParams(*floatLevels_, rate, p);
        }
        return Error::None;
    }

    // A state is allocated at the first reset of its kind and reused later. States of the other
    // kinds are not touched.
    void applyReset(Kind kind, const ResetData& reset, int32_t format) {
        lastReset_ = reset;
        kind_ = kind;
        if (kind == Kind::Legacy) {
            if (!legacy_) legacy_ = std::make_unique<LegacyState>();
            resetLegacy(*legacy_, reset);
        } else if (kind == Kind::Double) {
            if (!double_) double_ = std::make_unique<PredictiveState<double>>();
            resetPredictive(*double_, reset, format);
        } else {
            if (!float_) float_ = std::make_unique<PredictiveState<float>>();
            resetPredictive(*float_, reset, format);
        }
    }

    template <typename T>
    static void resetPredictive(PredictiveState<T>& s, const ResetData& reset, int32_t format) {
        using State = PredictiveState<T>;
        // The predictor order plus one samples are seeded from the reset data, so k must not
        // exceed the 16 history bytes sent.
        constexpr int k = State::C::kMainOrder + 1;
        for (int c = 0; c < 2; ++c) {
            auto& predictor = s.predictors[c];
            predictor = typename State::Main{};
            HistoryRing<T>& ring = s.history[c];
            std::fill(std::begin(ring.samples), std::end(ring.samples), T(0));
            // The bytes are offset by 128: 0 becomes -1, 128 becomes 0 and 255 becomes 127/128.
            for (int j = 0; j < k; ++j) ring.samples[j] = T(int32_t(reset.channels[c].history[j]) - 128) / T(128);
            ring.writeIndex = k;
            ring.count = k;
            // The float predictor also carries its last two predictions. With none made yet, the
            // two newest seeds stand in for them.
            if constexpr (std::is_same_v<T, float>) {
                predictor.lastPrediction = ring.samples[k - 1];
                predictor.previousPrediction = ring.samples[k - 2];
            }
            // Power and factor are sent as square roots, so they are squared here. Byte 51 is 0.2,
            // which gives a residual power of 0.04 and a step factor of 0.08; byte 255 gives 1 and
            // 2.
            const T power = T(reset.channels[c].power) / T(255);
            s.quality[c].residualPower = power * power;
            const T factor = T(reset.channels[c].factor) / T(255);
            s.quality[c].stepFactor = T(2) * (factor * factor);
        }
        s.quadPredictor = typename State::Quad{};
        // No quadrature history is sent, so it starts as silence, with the ring position and count
        // set as if that many zeros had been appended.
        std::fill(std::begin(s.history[2].samples), std::end(s.history[2].samples), T(0));
        s.history[2].writeIndex = State::C::kQuadOrder + 1;
        s.history[2].count = State::C::kQuadOrder + 1;
        s.bitBucket = 0;
        s.streamFormat = format;
        const uint32_t rate = clampCodecBitRate<T>(uint32_t(reset.bitRate));
        s.bitRate = int32_t(rate);
        s.tier = quantizerTierForBitRate<T>(rate);
        if constexpr (std::is_same_v<T, float>) {
            const float floor = resetStepFloor(rate);
            for (int c = 0; c < 2; ++c) {
                // The floor is kept for later adaptation and also applied at once, so a step
                // factor sent below it is raised before the first sample.
                s.minStepFactor[c] = floor;
                if (!(s.quality[c].stepFactor > floor)) s.quality[c].stepFactor = floor;
            }
        } else {
            // For double the floor is only stored; the step factor from the reset data is used as
            // it came.
            s.minStepFactor[0] = s.minStepFactor[1] = kStepFloor<double>;
        }
    }

    // Unlike resetPredictive, this takes all 16 history bytes, keeps the rate unclamped and leaves
    // the predictors as they are.
    void resetLegacy(LegacyState& s, const ResetData& reset) {
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < 16; ++j)
                s.history[c].samples[j] = (int32_t(reset.channels[c].history[j]) - 128) * 0.0078125;
            s.history[c].writeIndex = 0;
            // The power byte is linear here, not squared: 255 gives 0.05. The factor byte is a
            // root scaled to 0..8, so 51 gives 1.6 and a step factor of 2.56, and 255 gives 64.
            s.quality[c].residualPower = reset.channels[c].power * (1.0 / 255.0) * 0.05;
            const double root = reset.channels[c].factor * 8.0 * (1.0 / 255.0);
            s.quality[c].stepFactor = root * root;
        }
        std::fill(std::begin(s.history[2].samples), std::end(s.history[2].samples), 0.0);
        s.history[2].writeIndex = 0;
        s.bitBucket = 0;
        s.bitRate = reset.bitRate;
        s.divisor = stepDivisor(reset.bitRate);
        const int32_t count = s.levels.buildLevels(uint32_t(s.divisor));
        // The level count follows from the rate's divisor and is the same for all three channels.
        for (auto& q : s.quality) q.levelCount = count;
    }

    template <typename T>
    void reconstruct(PredictiveState<T>& s, const Quantizer<T, 1>& levels, uint32_t n, uint32_t blockMicros,
                     uint32_t codedBytes) {
        using State = PredictiveState<T>;
        const QuantizerTier<T>& tier = levels.tiers[s.tier];
        // The power sums are float even when T is double. Widening them would change the energy
        // that the adaptation sees.
        float power[2] = {0.0f, 0.0f};
        for (auto& v : samples) v.assign(n, 0.0);
        for (int c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < n; ++i) {
                // The order within a sample matters: prediction and step come from the state
                // before this sample, and only then do the residual and the new sample update the
                // power and the history.
                const T prediction = nextPrediction(s.predictors[c], s.history[c]);
                const T step = mainStep(s.quality[c]);
                const T residual = reconstructResidual(tier, indices[c][i], step);
                updateResidualPower(s.quality[c], residual);
                const T y = residual + prediction;
                appendHistory<T, State::kMainLength>(s.history[c], y);
                s.steps[c][i] = step;
                power[c] = accumulatePower(power[c], y);
                samples[c][i] = double(y);
            }
        }
        // This loop has to follow both main channels, as each step needs the steps of both at the
        // same sample.
        for (uint32_t i = 0; i < n; ++i) {
            const T prediction = nextPrediction(s.quadPredictor, s.history[2]);
            const T step = quadratureStep(s.steps[0][i], s.steps[1][i]);
            const T y = reconstructResidual(levels.tiers[0], indices[2][i], step) + prediction;
            appendHistory<T, State::kQuadLength>(s.history[2], y);
            samples[2][i] = double(y);
        }
        const float energy = power[0] + power[1];
        // The adaptation runs once the whole block is rebuilt, so new step factors first apply to
        // the next block. It is given the 2n main channel samples, while codedBytes covers the
        // channel 2 stream as well.
        adaptStepFactors<T>(s.bitRate, s.streamFormat, s.bitBucket, s.quality, s.minStepFactor, blockMicros,
                            int32_t(codedBytes), 2 * n, energy, 2 * n);
    }

    void reconstructLegacy(uint32_t n, uint32_t blockMicros, uint32_t codedBytes) {
        LegacyState& s = *legacy_;
        // One float sum runs on through both channels, where reconstruct() adds up two separate
        // sums. The rounding differs, so the two ways are not interchangeable.
        float energy = 0.0f;
        for (auto& v : samples) v.assign(n, 0.0);
        for (int c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < n; ++i) {
                const double prediction = legacyPrediction(s.predictors[c], s.history[c]);
                const double step = legacyMainStep(s.quality[c], s.levels.minStep, s.divisor);
                const double residual = reconstructLegacyResidual(s.levels, indices[c][i], step);
                updateLegacyResidualPower(s.quality[c], s.levels, residual);
                const double y = prediction + residual;
                appendLegacyHistory<kLegacyMainLength>(s.history[c], y);
                s.steps[c][i] = step;
                energy = accumulatePower<double>(energy, y);
                samples[c][i] = y;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            const double prediction = legacyPrediction(s.quadPredictor, s.history[2]);
            const double step = legacyQuadratureStep(s.steps[0][i], s.steps[1][i]);
            // The quadrature channel uses the same level table as the main channels; format 0 has
            // no tiers.
            const double y = prediction + reconstructLegacyResidual(s.levels, indices[2][i], step);
            appendLegacyHistory<kLegacyQuadLength>(s.history[2], y);
            samples[2][i] = y;
        }
        adaptLegacyStepFactors(s.bitRate, s.bitBucket, s.quality, blockMicros, codedBytes, energy, 2 * n);
    }

    Kind kind_ = Kind::None;
    Params params_;
    ResetData lastReset_;
    std::unique_ptr<Quantizer<double, 1>> doubleLevels_;
    std::unique_ptr<Quantizer<float, 1>> floatLevels_;
    // Used by paramsFor to try out a reset's rate; samples are never rebuilt from it.
    std::unique_ptr<LegacyQuantizer<1>> scratchLevels_;
    std::unique_ptr<PredictiveState<double>> double_;
    std::unique_ptr<PredictiveState<float>> float_;
    std::unique_ptr<LegacyState> legacy_;
    double totalBits_ = 0.0;
    double totalMicros_ = 0.0;
    uint64_t blocks_ = 0;
};

}  // namespace refdec
