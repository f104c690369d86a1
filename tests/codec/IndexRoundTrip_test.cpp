// SPDX-License-Identifier: GPL-3.0-or-later
// Seeded index arrays through both coders and back through the reference
// decoder's own stream decoders: every array must come back exactly, and
// every stream must be used to its last byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/BlockCoder.h"
#include "codec/LegacySymbolCoder.h"
#include "codec/SymbolCoder.h"
#include "core/InstanceConfig.h"
#include "tests/codec/decoder/StreamDecoders.h"

namespace {

using refdec::Error;

// Index arrays of the shapes coded blocks have, and the odd ones.
class IndexSource {
public:
    // largest is inclusive, and mixed() takes a remainder by largest + 1, so it must be at least 0
    // and below the top of int32_t. Callers derive it from the escape width, for example (1 << 7)
    // - 1 = 127.
    IndexSource(uint32_t seed, int32_t largest) : rng_(seed), largest_(largest) {}

    // Mostly small magnitudes, zero runs of any length, now and then a
    // magnitude from anywhere up to the largest.
    std::vector<int32_t> mixed(uint32_t count) {
        std::vector<int32_t> v;
        // The success probability lies between 0.05 and 0.55, so the mean magnitude of an array
        // ranges from about 19 down to about 0.8.
        std::geometric_distribution<int32_t> small(0.05 + 0.5 * unit());
        // The three shares are drawn once per array, which makes whole arrays differ in character.
        // With zeroShare 0.5, a draw below 0.1 adds a run of 1 to 60 zeros, one below 0.5 a single
        // zero, and the rest a magnitude with a random sign.
        const double zeroShare = unit();
        const double wideShare = unit() * 0.05;
        while (v.size() < count) {
            const double r = unit();
            if (r < zeroShare * 0.2) {
                v.insert(v.end(), 1 + rng_() % 60, 0);
            } else if (r < zeroShare) {
                v.push_back(0);
            } else {
                // The geometric distribution has no upper end, so its draws are cut at largest_; a
                // larger index would not fit the escape width the caller derived largest_ from.
                const int32_t m = unit() < wideShare ? int32_t(rng_() % uint32_t(largest_ + 1))
                                                     : std::min(small(rng_), largest_);
                v.push_back(rng_() & 1 ? m : -m);
            }
        }
        // A run added when one place is left can overshoot by up to 59 zeros; the excess is cut so
        // that the array has exactly count entries.
        v.resize(count);
        return v;
    }

    // One array in ten is tiny, one in ten has 8192 entries, and the others have 1 to 816. The
    // result is at least 1, because the round trip helpers read an encoded length of 0 as a
    // failure.
    uint32_t count() {
        const uint32_t r = rng_() % 10;
        if (r == 0) return 1 + rng_() % 8;
        if (r == 1) return 8192;
        return 1 + rng_() % 816;
    }

private:
    double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    // Shared by count() and mixed(), so the order of calls is part of what a seed determines. In
    // source.mixed(source.count()) the count is drawn first. The standard distributions may give
    // other arrays with another standard library.
    std::mt19937 rng_;
    int32_t largest_;
};

// Both coders are built from the address of config, so config has to stay declared before them:
// members are constructed in declaration order and destroyed in reverse.
struct Coders {
    Coders() : symbol(std::make_unique<SymbolCoder>(&config)), legacy(std::make_unique<LegacySymbolCoder>(&config)) {}
    TessarelInstanceConfig config;
    std::unique_ptr<SymbolCoder> symbol;
    std::unique_ptr<LegacySymbolCoder> legacy;
};

// Passed to the encoders as the room they have, so every buffer given to the round trip helpers
// must be at least this many bytes. For 8192 symbols it leaves 32 bits per symbol.
constexpr uint32_t kCapacity = 32768;

struct SymbolSetting {
    int32_t bitRate;
    int32_t streamFormat;  // 1 and 2 count in 3 bits, 3 in 4
    // Width of an escaped magnitude; the tests take (1 << escapeBits) - 1 as the largest index, so
    // 7 gives 127 and 12 gives 4095.
    uint32_t escapeBits;
};

// ZeroRunsOfEveryLength picks entries by position (0, 2, 4 and 7), so inserting or reordering rows
// changes what that test covers.
const SymbolSetting kSymbolSettings[] = {
    {320, 3, 7}, {320, 1, 7}, {576, 2, 10}, {576, 3, 10}, {800, 3, 12}, {800, 1, 10}, {1000, 3, 12}, {1000, 2, 10},
};

::testing::AssertionResult symbolRoundTrip(SymbolCoder& coder, const std::vector<int32_t>& symbols,
                                           const SymbolSetting& s, std::vector<uint8_t>& buffer) {
    // The coder is reused from one setting to the next, so the width is set again before each
    // encode. The decoder gets the same width as an argument.
    coder.escapeBits = s.escapeBits;
    const uint32_t length = coder.encodeSymbols(symbols.data(), uint32_t(symbols.size()), buffer.data(), kCapacity,
                                                s.bitRate, s.streamFormat);
    if (length == 0) return ::testing::AssertionFailure() << "not coded";
    // The filler lies above the largest index used with any setting here, 4095, so a position the
    // decoder leaves unwritten shows up as a difference.
    std::vector<int32_t> decoded(symbols.size(), 12345);
    size_t used = 0;
    const Error e = refdec::decodeSymbolStream(buffer.data(), length, uint32_t(symbols.size()), s.bitRate,
                                               s.streamFormat < 3 ? 3 : 4, s.escapeBits, decoded.data(), used);
    if (e != Error::None) return ::testing::AssertionFailure() << refdec::describe(e);
    if (used != length) return ::testing::AssertionFailure() << "used " << used << " of " << length;
    if (decoded != symbols) {
        // Both vectors have the same size and are known to differ, so mismatch() stops before the
        // end and both iterators can be dereferenced.
        const auto at = std::mismatch(decoded.begin(), decoded.end(), symbols.begin());
        return ::testing::AssertionFailure() << "symbol " << (at.first - decoded.begin()) << ": " << *at.first
                                             << " instead of " << *at.second;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult legacyRoundTrip(LegacySymbolCoder& coder, const std::vector<int32_t>& symbols,
                                           int32_t turnover, uint32_t escapeBits, std::vector<uint8_t>& buffer) {
    // The turnover point and escape width must equal the ones handed to decodeLegacyStream below,
    // and are set before encoding because the tests reuse one coder for several pairs.
    coder.setTurnoverPoint(turnover);
    coder.escapeBits = escapeBits;
    const uint32_t length = coder.huffmanEncode(symbols.data(), uint32_t(symbols.size()), buffer.data(), kCapacity);
    if (length == 0) return ::testing::AssertionFailure() << "not coded";
    std::vector<int32_t> decoded(symbols.size(), 12345);
    size_t used = 0;
    const Error e = refdec::decodeLegacyStream(buffer.data(), length, uint32_t(symbols.size()), turnover, escapeBits,
                                               decoded.data(), used);
    if (e != Error::None) return ::testing::AssertionFailure() << refdec::describe(e);
    if (used != length) return ::testing::AssertionFailure() << "used " << used << " of " << length;
    if (decoded != symbols) return ::testing::AssertionFailure() << "different symbols";
    return ::testing::AssertionSuccess();
}

TEST(IndexRoundTrip, SymbolStreamsOfMixedArrays) {
    Coders coders;
    std::vector<uint8_t> buffer(kCapacity);
    uint32_t seed = 100;
    for (const SymbolSetting& s : kSymbolSettings) {
        // Each setting gets its own seed, from 100 upwards, and a limit matching its escape width.
        // An array that fails can be reproduced from its setting and index, provided the earlier
        // draws are kept.
        IndexSource source(seed++, (1 << s.escapeBits) - 1);
        for (int i = 0; i < 300; ++i) {
            const auto symbols = source.mixed(source.count());
            ASSERT_TRUE(symbolRoundTrip(*coders.symbol, symbols, s, buffer))
                << s.bitRate << " kbit/s, format " << s.streamFormat << ", array " << i;
        }
    }
}

TEST(IndexRoundTrip, ZeroRunsOfEveryLength) {
    Coders coders;
    std::vector<uint8_t> buffer(kCapacity);
    std::mt19937 rng(7);
    for (const SymbolSetting& s : {kSymbolSettings[0], kSymbolSettings[2], kSymbolSettings[4], kSymbolSettings[7]}) {
        for (uint32_t run = 1; run <= 400; ++run) {
            // The run alone, between other symbols, and followed by a short run.
            const int32_t a = int32_t(rng() % 9) + 1;
            // A lone run begins and ends the stream, while the embedded one has to be closed by a
            // nonzero symbol. The tail then adds a run of two zeros and a longer one, so run state
            // left over from the first would show.
            const std::vector<std::vector<int32_t>> arrays = {
                std::vector<int32_t>(run, 0),
                [&] {
                    std::vector<int32_t> v = {a, -a, 3};
                    v.insert(v.end(), run, 0);
                    v.insert(v.end(), {-2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
                    return v;
                }(),
            };
            for (const auto& symbols : arrays)
                ASSERT_TRUE(symbolRoundTrip(*coders.symbol, symbols, s, buffer)) << s.bitRate << " run " << run;
            // Only the embedded array goes through the legacy coder. Its largest magnitude is 9,
            // below the turnover point of 16, so this exercises zeros among small symbols rather
            // than escapes.
            ASSERT_TRUE(legacyRoundTrip(*coders.legacy, arrays[1], 16, 8, buffer)) << "legacy run " << run;
        }
    }
}

TEST(IndexRoundTrip, SingleSymbolArraysAndEdgeMagnitudes) {
    Coders coders;
    std::vector<uint8_t> buffer(kCapacity);
    for (const SymbolSetting& s : kSymbolSettings) {
        const int32_t top = (1 << s.escapeBits) - 1;
        for (int32_t symbol : {0, 1, -1, 2, 253, -253, 254, -254, 255, -255, 256, -256, top, -top}) {
            // An escape holds escapeBits bits: at 7 bits no index reaches 255.
            if (std::abs(symbol) > top) continue;
            // Constant arrays repeat one code at changing bit positions, and for symbol 0 they are
            // a single run of up to 8192 zeros, far past the 400 reached by the zero run test.
            for (uint32_t count : {1u, 2u, 4u, 5u, 8u, 13u, 408u, 816u, 8192u}) {
                ASSERT_TRUE(symbolRoundTrip(*coders.symbol, std::vector<int32_t>(count, symbol), s, buffer))
                    << s.bitRate << " " << symbol << " x " << count;
            }
        }
        std::vector<int32_t> edges = {254, -254, 255, -255, top, -top, 0, 0, 0, 0, 0, 1, top - 1, 256};
        // At 7 bits top is 127, so 254, 255 and 256 go with their negatives, and 127, -127, five
        // zeros, 1 and 126 remain. At 10 or 12 bits nothing is removed.
        std::erase_if(edges, [top](int32_t x) { return std::abs(x) > top; });
        ASSERT_TRUE(symbolRoundTrip(*coders.symbol, edges, s, buffer)) << s.bitRate;
    }
    for (const auto& [turnover, escapeBits] : {std::pair{16, 8u}, std::pair{32, 9u}}) {
        const int32_t top = (1 << escapeBits) - 1;
        // The first magnitude beyond the turnover point. Together with turnover itself it tests
        // both sides of the boundary: 16 and 17, or 32 and 33.
        const int32_t past = turnover + 1;
        for (int32_t symbol : {0, 1, -1, 15, -15, 16, -16, turnover, -turnover, past, -past, top, -top}) {
            for (uint32_t count : {1u, 2u, 408u, 816u, 8192u}) {
                ASSERT_TRUE(legacyRoundTrip(*coders.legacy, std::vector<int32_t>(count, symbol), turnover, escapeBits,
                                            buffer))
                    << turnover << " " << symbol << " x " << count;
            }
        }
    }
}

TEST(IndexRoundTrip, LegacyStreamsOfMixedArrays) {
    Coders coders;
    std::vector<uint8_t> buffer(kCapacity);
    uint32_t seed = 300;
    // The first two pairs are those used with format 0 below. The others make the turnover point
    // tiny: with 5 bits magnitudes reach 31, so at turnover 1 anything from 2 up lies beyond it.
    for (const auto& [turnover, escapeBits] :
         {std::pair{16, 8u}, std::pair{32, 9u}, std::pair{4, 5u}, std::pair{1, 5u}}) {
        IndexSource source(seed++, (1 << escapeBits) - 1);
        for (int i = 0; i < 500; ++i) {
            const auto symbols = source.mixed(source.count());
            ASSERT_TRUE(legacyRoundTrip(*coders.legacy, symbols, turnover, escapeBits, buffer))
                << "turnover " << turnover << ", array " << i;
        }
    }
}

// Whole blocks through the packer: the joined or the difference variant,
// then channel 2, cut apart again by decoding.
TEST(IndexRoundTrip, PackedBlocksInBothVariants) {
    TessarelInstanceConfig config;
    auto coder = std::make_unique<BlockCoder>(&config);
    auto indices = std::make_unique<int32_t[][kMaxBlockSamples]>(3);
    std::mt19937 rng(21);
    // Counts how often the packer chose each variant, indexed by its difference flag; the checks
    // at the end use it to prove that both decoding branches ran.
    uint64_t variants[2] = {0, 0};
    struct Setting {
        int32_t format;
        int32_t bitRate;
        uint32_t escapeBits;
        int32_t turnover;
    };
    const Setting settings[] = {{3, 320, 7, 16}, {1, 576, 10, 256}, {2, 800, 10, 4096}, {3, 1000, 12, 32768},
                                {0, 320, 8, 16},  {0, 400, 9, 32}};
    for (const Setting& s : settings) {
        coder->symbolCoder.escapeBits = s.escapeBits;
        coder->legacySymbolCoder.escapeBits = s.escapeBits;
        coder->legacySymbolCoder.setTurnoverPoint(s.turnover);
        // The bound is halved because the difference of two channels can be twice as large as
        // either. In formats 1 to 3 with 7 bits, top is 63 and a difference reaches at most 126,
        // within the limit of 127.
        const int32_t top = s.format == 0 ? (1 << s.escapeBits) / 2 : (1 << s.escapeBits) / 2 - 1;
        IndexSource source(rng(), top);
        for (int block = 0; block < 150; ++block) {
            // The test for 17 comes first, so block 0 is a short one although 23 divides it too.
            // Of 150 blocks, 9 are short, 6 have the maximum length and the others 408 samples.
            const uint32_t n = block % 17 == 0 ? 1 + rng() % 40 : block % 23 == 0 ? kMaxBlockSamples : 408;
            const auto first = source.mixed(n);
            const auto second = source.mixed(n);
            const auto third = source.mixed(n);
            const double blend = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            for (uint32_t i = 0; i < n; ++i) {
                indices[0][i] = first[i];
                // Channel 1 follows channel 0 more or less closely.
                indices[1][i] = blend < 0.3 ? first[i] : blend < 0.7 ? first[i] + second[i] % 3 : second[i];
                indices[2][i] = block % 5 == 0 ? 0 : third[i] % 32;
            }
            // Taken from the data and not from block % 5, since a short random block may happen to
            // be all zeros as well.
            const bool silent = std::all_of(indices[2], indices[2] + n, [](int32_t x) { return x == 0; });
            const uint32_t reset = block % 3 ? 0 : 41;
            const uint32_t rds = 3 + rng() % 5;
            uint32_t end = 0;
            uint8_t difference = 0;
            uint32_t quadrature = 0;
            coder->packEncodedBlock(indices.get(), n, reset, rds, silent, end, difference, quadrature, s.bitRate,
                                    s.format);
            ++variants[difference];

            // The coded data begins two bytes after the reset and rds parts. With reset 41 and rds
            // 3 that is offset 46.
            const uint32_t start = reset + rds + 2;
            const uint8_t* p = coder->payload;
            size_t offset = start;
            // Decodes one stream at offset and moves offset past it, so calls must follow the
            // order of the streams in the payload. limit is a position in the payload, not a
            // length; the decoder is given limit - offset bytes.
            auto decode = [&](int32_t* out, uint32_t count, size_t limit) {
                size_t used = 0;
                const Error e = s.format == 0
                                    ? refdec::decodeLegacyStream(p + offset, limit - offset, count, s.turnover,
                                                                 s.escapeBits, out, used)
                                    : refdec::decodeSymbolStream(p + offset, limit - offset, count, s.bitRate,
                                                                 s.format < 3 ? 3 : 4, s.escapeBits, out, used);
                offset += used;
                return e;
            };
            std::vector<int32_t> channels(2 * size_t(n)), quad(n, 0);
            // The difference variant holds two streams of n symbols, channel 0 and then channel 1
            // minus channel 0, so channel 0 must be decoded before the sums can be formed. The
            // joined variant is one stream of 2n symbols.
            if (difference) {
                ASSERT_EQ(decode(channels.data(), n, end), Error::None);
                ASSERT_EQ(decode(channels.data() + n, n, end), Error::None);
                for (uint32_t i = 0; i < n; ++i) channels[n + i] += channels[i];
            } else {
                ASSERT_EQ(decode(channels.data(), 2 * n, end), Error::None);
            }
            ASSERT_EQ(offset, end) << "the channel streams end at payloadEnd";
            // A silent channel 2 is not decoded; quad keeps its zeros, which is what the
            // comparison below expects. Otherwise its stream starts at end and is quadrature bytes
            // long.
            if (!silent) {
                ASSERT_EQ(decode(quad.data(), n, end + quadrature), Error::None);
                ASSERT_EQ(offset, end + quadrature);
            }
            ASSERT_TRUE(std::equal(channels.begin(), channels.begin() + n, indices[0])) << block;
            ASSERT_TRUE(std::equal(channels.begin() + n, channels.end(), indices[1])) << block;
            ASSERT_TRUE(std::equal(quad.begin(), quad.end(), indices[2])) << block;
        }
    }
    // Out of 900 blocks each variant must occur more than 100 times, or the round trips above
    // would say little about the rarer one.
    EXPECT_GT(variants[0], 100u);
    EXPECT_GT(variants[1], 100u);
}

}  // namespace
