// SPDX-License-Identifier: GPL-3.0-or-later
// The reference decoder against bad input: every malformed block gives a
// clear error, the decoder never reads past the bytes it is given (the
// sanitizer build checks), and a rejected block changes nothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/Prediction.h"
#include "codec/SymbolCoder.h"
#include "core/InstanceConfig.h"
#include "tests/codec/decoder/CodecDriver.h"
#include "tests/codec/decoder/ReferenceDecoder.h"

namespace {

using refdec::BlockHeader;
using refdec::Error;
using refdec::ReferenceDecoder;

struct Recorded {
    BlockHeader header;
    std::vector<uint8_t> payload;
};

// A few blocks of a stream as a receiver gets them, the first with reset data.
std::vector<Recorded> record(int32_t format, int32_t bitRate, int blocks) {
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = bitRate;
    refdec::CodecDriver driver(config, 5);
    refdec::SyntheticSignal signal(5);
    std::vector<Recorded> out;
    for (int b = 0; b < blocks; ++b) {
        refdec::CodecDriver::Sent sent;
        if (!driver.step(signal, format, sent)) continue;
        out.push_back({sent.header, std::vector<uint8_t>(sent.payload, sent.payload + sent.length)});
    }
    return out;
}

// Decodes from an exactly sized copy, so that any read past it is caught.
Error decode(ReferenceDecoder& d, const BlockHeader& h, const std::vector<uint8_t>& bytes, size_t length,
             uint32_t n = refdec::kBlockSamples) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    std::copy_n(bytes.begin(), length, copy.get());
    return d.decodeBlock(h, copy.get(), length, n);
}

TEST(ReferenceDecoder, HeaderLengthsMatchTheirFields) {
    struct Case {
        int32_t format;
        bool stamp;
        bool peak;
        uint32_t bytes;
    };
    const Case cases[] = {{0, false, false, 8}, {1, false, false, 8}, {2, true, false, 13}, {3, false, false, 9},
                          {3, false, true, 10}, {3, true, false, 13}, {3, true, true, 15}, {1, true, false, 13}};
    for (const Case& c : cases) {
        BlockHeader h;
        h.streamFormat = c.format;
        h.stampPresent = c.stamp;
        h.peakFlag = c.peak;
        EXPECT_EQ(refdec::headerBytes(h), c.bytes);
        EXPECT_EQ(refdec::headerBytesFromFields(h), c.bytes);
    }
}

TEST(ReferenceDecoder, WaitsForTheFirstReset) {
    const auto blocks = record(3, 320, 3);
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_TRUE(blocks[0].header.reset);
    ReferenceDecoder d;
    EXPECT_EQ(decode(d, blocks[1].header, blocks[1].payload, blocks[1].payload.size()), Error::BeforeFirstReset);
    EXPECT_EQ(decode(d, blocks[0].header, blocks[0].payload, blocks[0].payload.size()), Error::None);
    EXPECT_EQ(decode(d, blocks[1].header, blocks[1].payload, blocks[1].payload.size()), Error::None);
}

TEST(ReferenceDecoder, RefusesUnknownFormatsAndAnotherEncoderWithoutReset) {
    const auto blocks = record(3, 320, 2);
    ReferenceDecoder d;
    BlockHeader h = blocks[0].header;
    h.streamFormat = 4;
    EXPECT_EQ(decode(d, h, blocks[0].payload, blocks[0].payload.size()), Error::UnknownFormat);
    h.streamFormat = -1;
    EXPECT_EQ(decode(d, h, blocks[0].payload, blocks[0].payload.size()), Error::UnknownFormat);
    ASSERT_EQ(decode(d, blocks[0].header, blocks[0].payload, blocks[0].payload.size()), Error::None);
    for (int32_t format : {0, 1, 2}) {
        h = blocks[1].header;
        h.streamFormat = format;
        EXPECT_EQ(decode(d, h, blocks[1].payload, blocks[1].payload.size()), Error::FormatWithoutReset) << format;
    }
}

TEST(ReferenceDecoder, EveryTruncationIsAnErrorAndChangesNothing) {
    for (int32_t format : {0, 1, 3}) {
        SCOPED_TRACE(format);
        const auto blocks = record(format, format == 0 ? 320 : 576, 3);
        ASSERT_EQ(blocks.size(), 3u);
        ReferenceDecoder d;
        for (const Recorded& block : blocks) {
            for (size_t length = 0; length < block.payload.size(); ++length) {
                const Error e = decode(d, block.header, block.payload, length);
                ASSERT_NE(e, Error::None) << "cut at " << length;
                if (length < (block.header.reset ? 41u : 0u) + 3) {
                    EXPECT_TRUE(e == Error::TruncatedPayload || e == Error::BeforeFirstReset) << length;
                }
            }
            ASSERT_EQ(decode(d, block.header, block.payload, block.payload.size()), Error::None);
        }
        // After all the rejected blocks, the same state as a decoder that
        // saw only the good ones.
        ReferenceDecoder clean;
        for (const Recorded& block : blocks)
            ASSERT_EQ(decode(clean, block.header, block.payload, block.payload.size()), Error::None);
        EXPECT_EQ(clean.indices, d.indices);
        EXPECT_EQ(clean.samples, d.samples);
    }
}

TEST(ReferenceDecoder, AStreamThatEndsEarlyOrRunsOn) {
    const auto blocks = record(3, 320, 1);
    const Recorded& block = blocks[0];
    ReferenceDecoder d;
    // More samples than the streams hold; channel 2 announced but absent.
    EXPECT_NE(decode(d, block.header, block.payload, block.payload.size(), refdec::kBlockSamples + 50), Error::None);
    EXPECT_EQ(decode(d, block.header, block.payload, block.payload.size(), kMaxBlockSamples + 1), Error::BadBlockSize);
    BlockHeader h = block.header;
    if (h.channel2Absent) {
        h.channel2Absent = false;
        EXPECT_EQ(decode(d, h, block.payload, block.payload.size()), Error::StreamEndsEarly);
    }
    // A byte too many.
    std::vector<uint8_t> longer = block.payload;
    longer.push_back(0);
    EXPECT_EQ(decode(d, block.header, longer, longer.size()), Error::TrailingBytes);
    EXPECT_EQ(decode(d, block.header, block.payload, block.payload.size()), Error::None);
}

TEST(ReferenceDecoder, ABitSequenceThatMatchesNoCode) {
    // A description with no counts leaves the run escape alone, coded "0":
    // a "1" matches nothing.
    const uint8_t stream[] = {0x00, 0x00, 0x80};
    int32_t out[8];
    size_t used = 0;
    EXPECT_EQ(refdec::decodeSymbolStream(stream, sizeof stream, 1, 320, 4, 7, out, used), Error::NoSuchCode);
    // The same description with "0" and its run bits "0": five zeros, but only four wanted.
    const uint8_t run[] = {0x00, 0x00, 0x00};
    EXPECT_EQ(refdec::decodeSymbolStream(run, sizeof run, 4, 320, 4, 7, out, used), Error::RunPastEnd);
    EXPECT_EQ(refdec::decodeSymbolStream(run, sizeof run, 5, 320, 4, 7, out, used), Error::None);
    EXPECT_EQ(used, 3u);
    // One-bits that never end the run code.
    const uint8_t endless[] = {0x00, 0x00, 0x7F, 0xFF};
    std::vector<int32_t> many(100000);
    EXPECT_EQ(refdec::decodeSymbolStream(endless, sizeof endless, 100000, 320, 4, 7, many.data(), used),
              Error::StreamEndsEarly);
    EXPECT_EQ(refdec::decodeSymbolStream(endless, sizeof endless, 8, 320, 4, 7, out, used), Error::RunPastEnd);
    // More bands than the rate has.
    const uint8_t bands[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(refdec::decodeSymbolStream(bands, sizeof bands, 1, 320, 4, 7, out, used), Error::BadDescription);
    // A legacy histogram larger than the turnover point allows.
    const uint8_t histogram[] = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(refdec::decodeLegacyStream(histogram, sizeof histogram, 1, 4, 5, out, used), Error::BadDescription);
    // Padding bits that are not zero.
    const uint8_t padding[] = {0x00, 0x00, 0x01};
    EXPECT_EQ(refdec::decodeSymbolStream(padding, sizeof padding, 5, 320, 4, 7, out, used), Error::NonZeroPadding);
}

TEST(ReferenceDecoder, AnIndexBeyondTheLevelTable) {
    // At 320 kbit/s the tier has 128 levels; 200 has a code of its own.
    auto blocks = record(3, 320, 1);
    Recorded& block = blocks[0];
    block.header.difference = false;
    block.header.channel2Absent = true;
    TessarelInstanceConfig config;
    SymbolCoder coder(&config);
    coder.escapeBits = 7;
    std::vector<int32_t> indices(2 * refdec::kBlockSamples, 1);
    indices[17] = 200;
    const size_t start = 41 + 2 + refdec::rdsFieldLength(block.payload[43]);
    std::vector<uint8_t> stream(4096);
    const uint32_t length = coder.encodeSymbols(indices.data(), uint32_t(indices.size()), stream.data(), 4096, 320, 3);
    block.payload.resize(start);
    block.payload.insert(block.payload.end(), stream.begin(), stream.begin() + length);
    ReferenceDecoder d;
    EXPECT_EQ(decode(d, block.header, block.payload, block.payload.size()), Error::IndexOutOfRange);
    indices[17] = 127;
    const uint32_t fits = coder.encodeSymbols(indices.data(), uint32_t(indices.size()), stream.data(), 4096, 320, 3);
    block.payload.resize(start);
    block.payload.insert(block.payload.end(), stream.begin(), stream.begin() + fits);
    EXPECT_EQ(decode(d, block.header, block.payload, block.payload.size()), Error::None);
}

// What a refused block must leave as it was.
struct Seen {
    uint64_t blocks;
    ReferenceDecoder::Kind kind;
    std::array<std::vector<int32_t>, 3> indices;
    std::array<std::vector<double>, 3> samples;
};
Seen seen(const ReferenceDecoder& d) {
    return {d.blocks(), d.kind(), d.indices, d.samples};
}

// A refused block leaves the decoder as it was; an accepted one gives
// finite samples within a bound no stream of these signals comes near.
void expectRefusedOrBounded(const Seen& before, const ReferenceDecoder& after, Error e) {
    if (e != Error::None) {
        EXPECT_EQ(after.blocks(), before.blocks);
        EXPECT_EQ(after.kind(), before.kind);
        EXPECT_EQ(after.indices, before.indices);
        EXPECT_EQ(after.samples, before.samples);
        return;
    }
    EXPECT_EQ(after.blocks(), before.blocks + 1);
    for (const auto& channel : after.samples)
        for (double y : channel) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) < 1e6) << y;
}

TEST(ReferenceDecoder, SurvivesFlippedBitsAndNoise) {
    std::mt19937 rng(77);
    int refused = 0;
    for (int32_t format : {0, 2, 3}) {
        SCOPED_TRACE(format);
        const auto blocks = record(format, 400, 2);
        for (const Recorded& block : blocks) {
            for (int trial = 0; trial < 100; ++trial) {
                ReferenceDecoder d;
                if (!block.header.reset) decode(d, blocks[0].header, blocks[0].payload, blocks[0].payload.size());
                std::vector<uint8_t> bytes = block.payload;
                const size_t bit = rng() % (8 * bytes.size());
                bytes[bit / 8] ^= uint8_t(0x80u >> (bit % 8));
                const Seen before = seen(d);
                const Error e = decode(d, block.header, bytes, bytes.size());
                expectRefusedOrBounded(before, d, e);
                if (e == Error::None) continue;
                // The unchanged state decodes the intact block as a decoder
                // that never saw the damaged one.
                ++refused;
                ReferenceDecoder clean;
                if (!block.header.reset)
                    decode(clean, blocks[0].header, blocks[0].payload, blocks[0].payload.size());
                ASSERT_EQ(decode(d, block.header, block.payload, block.payload.size()), Error::None);
                ASSERT_EQ(decode(clean, block.header, block.payload, block.payload.size()), Error::None);
                EXPECT_EQ(d.samples, clean.samples);
            }
        }
    }
    EXPECT_GT(refused, 0);
    for (int trial = 0; trial < 2000; ++trial) {
        ReferenceDecoder d;
        BlockHeader h;
        h.streamFormat = int32_t(rng() % 4);
        h.reset = true;
        h.difference = rng() & 1;
        h.channel2Absent = rng() & 1;
        std::vector<uint8_t> bytes(rng() % 300);
        for (auto& b : bytes) b = uint8_t(rng());
        const Seen before = seen(d);
        expectRefusedOrBounded(before, d, decode(d, h, bytes, bytes.size(), 1 + rng() % 64));
    }
}

// Two pure tones. On the 3001 Hz one the autocorrelation drives the
// prediction error of some order below zero: it is floored, the coefficients
// after it become infinite and the prediction NaN, dozens of times in 10 s.
struct ToneSignal {
    void fill(float (*input)[kMaxBlockSamples], uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++position) {
            const double w = 2.0 * std::numbers::pi * double(position) / refdec::kCodecRate;
            input[0][i] = float(0.4 * std::sin(997.0 * w));
            input[1][i] = float(0.7 * std::sin(3001.0 * w));
            input[2][i] = 0.0f;
        }
    }
    uint64_t position = 0;
};

// A NaN prediction is +1.5 on both sides: the decoder, given only the
// stream, rebuilds every sample of the encoder through them.
TEST(ReferenceDecoder, StaysInStepThroughNaNPredictions) {
    using State = refdec::PredictiveState<float>;
    TessarelInstanceConfig config;
    config.streamSettings.bitRate = 800;
    refdec::CodecDriver driver(config, 3);
    driver.keyFrameInterval = 1000.0f;  // one reset, at the start
    driver.followPredictorWatch = false;  // the broken predictor runs on
    ToneSignal tone;
    auto d = std::make_unique<ReferenceDecoder>();
    auto before = std::make_unique<State>();
    int nanPredictions = 0;
    for (int b = 0; b < 1000; ++b) {
        refdec::CodecDriver::Sent sent;
        ASSERT_TRUE(driver.step(tone, 3, sent));
        ASSERT_EQ(sent.header.reset, b == 0);
        if (b > 0) *before = d->floatState();
        ASSERT_EQ(d->decodeBlock(sent.header, sent.payload, sent.length, refdec::kBlockSamples), Error::None);
        const Encoder<float, 4>& e = *driver.coder->floatEncoder;
        const State& s = d->floatState();
        for (int c = 0; c < 3; ++c) {
            const int length = c < 2 ? State::kMainLength : State::kQuadLength;
            ASSERT_EQ(std::memcmp(e.history[c].samples, s.history[c].samples, length * sizeof(float)), 0)
                << "channel " << c << " at block " << b;
        }
        if (b == 0) continue;
        // The block's predictions again, from the state before it, to find
        // the NaN ones and the value they were given.
        for (int c = 0; c < 2; ++c) {
            for (uint32_t i = 0; i < refdec::kBlockSamples; ++i) {
                updatePredictor(before->predictors[c], before->history[c]);
                const float raw = predictSample(before->predictors[c], before->history[c]);
                const float used = limitPrediction(before->predictors[c], raw);
                if (std::isnan(raw)) {
                    ++nanPredictions;
                    ASSERT_EQ(used, 1.5f) << "channel " << c << " at block " << b;
                }
                ASSERT_TRUE(std::isfinite(d->samples[c][i]));
                appendHistory<float, State::kMainLength>(before->history[c], float(d->samples[c][i]));
            }
        }
    }
    EXPECT_GT(nanPredictions, 0);
}

}  // namespace
