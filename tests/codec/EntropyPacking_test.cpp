// SPDX-License-Identifier: GPL-3.0-or-later
// Entropy packing: the bit writer, the code of formats 1 to 3, the code of
// format 0, and the packer's choice between the joined and the difference
// variant. Bit strings are written most significant bit first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/BitWriter.h"
#include "codec/BlockCoder.h"
#include "codec/LegacySymbolCoder.h"
#include "codec/SymbolCoder.h"
#include "core/InstanceConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/codec/decoder/StreamDecoders.h"

namespace {

// Reads count bits, not bytes, and takes the top bit of a byte first: bit 0 is the 0x80 bit of
// data[0], bit 8 the 0x80 bit of data[1]. The buffer must hold count bits rounded up to whole
// bytes.
std::string bits(const uint8_t* data, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s.push_back((data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0');
    return s;
}

std::string withoutSpaces(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// The stream's bits, padded to whole bytes with zeros.
std::string padded(std::string s) {
    // Spaces must go before the length is measured, since they only group the expected strings for
    // reading and would throw off the padding. A length that is already a multiple of 8, zero
    // included, gets no extra byte.
    s = withoutSpaces(s);
    while (s.size() % 8) s.push_back('0');
    return s;
}

// The code sits in the low c.length bits, so the walk starts at bit length - 1. A symbol without a
// code has length 0 and gives an empty string, which would silently drop out of an expected
// stream.
std::string codeBits(const HuffmanCode& c) {
    std::string s;
    for (uint32_t i = c.length; i > 0; --i) s.push_back((c.code >> (i - 1)) & 1 ? '1' : '0');
    return s;
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Owns a configuration and one coder of either kind. Both coders are handed the address of config,
// so config is declared first: members are built in declaration order and destroyed in reverse,
// which keeps it alive around both coders.
struct Coders {
    Coders() : symbol(std::make_unique<SymbolCoder>(&config)), legacy(std::make_unique<LegacySymbolCoder>(&config)) {}
    TessarelInstanceConfig config;
    std::unique_ptr<SymbolCoder> symbol;
    std::unique_ptr<LegacySymbolCoder> legacy;
};

// ---------------------------------------------------------------------------
// Bit writer

TEST(BitWriter, WritesMostSignificantBitFirstAndPadsWithZeros) {
    // Filled with ones so that a byte the writer has cleared can be told from one it has not
    // touched yet.
    uint8_t buffer[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BitWriter w;
    w.reset(buffer, 4);
    EXPECT_EQ(w.length(), 0u);
    EXPECT_TRUE(w.write(0b101, 3));
    EXPECT_EQ(w.length(), 1u);
    EXPECT_TRUE(w.write(0b11111, 5));
    // A full byte is left only when the next bit comes.
    EXPECT_EQ(w.bytePosition, 0u);
    EXPECT_EQ(w.bitPosition, 8u);
    EXPECT_EQ(w.length(), 1u);
    EXPECT_EQ(buffer[1], 0xFF) << "the next byte is cleared only when written";
    // The value 1 in two bits is written as 01. It opens byte 1, and the six bits below it must
    // read as zeros although the byte held 0xFF.
    EXPECT_TRUE(w.write(0x1, 2));
    EXPECT_EQ(w.bytePosition, 1u);
    EXPECT_EQ(w.bitPosition, 2u);
    EXPECT_EQ(bits(buffer, 16), "1011111101000000");
    // A write of zero bits succeeds, ignores the value and leaves the length at 2.
    EXPECT_TRUE(w.write(0x0123456789ABCDEFull, 0));
    EXPECT_EQ(w.length(), 2u);
}

// The cases follow one rule: a write fits when (before + bits) / 8, rounded down, is below the
// capacity. With capacity 2 and 3 bits written, 12 more give 15 / 8 = 1 and fit, while 13 more
// give 16 / 8 = 2 and are refused. So the last byte can never be filled completely, and with
// capacity 0 even an empty write fails.
TEST(BitWriter, RefusesAWriteWhoseLastByteReachesTheCapacity) {
    struct Case {
        uint32_t capacity;
        uint32_t before;  // bits already written
        uint32_t bits;
        bool fits;
    };
    const Case cases[] = {
        {1, 0, 7, true}, {1, 0, 8, false}, {2, 8, 7, true}, {2, 8, 8, false},
        {2, 3, 12, true}, {2, 3, 13, false}, {0, 0, 0, false}, {5, 0, 39, true},
    };
    for (const Case& c : cases) {
        // One byte more than the writer is told about serves as a guard; it must still hold 0xAA
        // after the write, whether that was accepted or refused.
        std::vector<uint8_t> buffer(c.capacity + 1, 0xAA);
        BitWriter w;
        w.reset(buffer.data(), c.capacity);
        // The write is skipped when there is nothing to write before, because at capacity 0 a
        // write of zero bits is itself refused and would end the test here.
        ASSERT_TRUE(c.before == 0 || w.write(0, c.before));
        EXPECT_EQ(w.write(~uint64_t{0}, c.bits), c.fits) << c.capacity << " " << c.before << " " << c.bits;
        EXPECT_EQ(buffer[c.capacity], 0xAA) << "nothing at or past the capacity";
    }
}

// ---------------------------------------------------------------------------
// Code of formats 1 to 3

TEST(SymbolCoder, BandsStartWhereTheRateSays) {
    std::array<uint32_t, SymbolCoder::kMaxBands + 1> widths;
    auto starts = [&](int32_t rate) {
        const uint32_t count = SymbolCoder::bandWidths(rate, widths);
        std::vector<uint32_t> s;
        // A band starts where the widths before it add up to. The comma order matters: m takes the
        // width of band g before g moves on. At rate 320 the widths 1, 1, 1, 1, 2, 3, 5 give the
        // starts 0, 1, 2, 3, 4, 6, 9, 14.
        for (uint32_t g = 0, m = 0; g < count; m += widths[g], ++g) s.push_back(m);
        return s;
    };
    EXPECT_EQ(starts(320), (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 9, 14, 22, 35, 56, 90, 145, 234}));
    const std::vector<uint32_t> at576 = starts(576);
    // Guards the iterator range below, which would run past the end of a shorter list.
    ASSERT_GE(at576.size(), 13u);
    EXPECT_EQ(std::vector<uint32_t>(at576.begin(), at576.begin() + 13),
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 18, 26}));
    EXPECT_EQ(starts(-100), starts(0)) << "negative rates count as 0";
    EXPECT_EQ(starts(0), starts(191));
    // Every magnitude 0..254 in exactly one band, at any rate.
    for (int32_t rate : {0, 320, 576, 800, 1000, 5000, 100000, std::numeric_limits<int32_t>::max()}) {
        const uint32_t count = SymbolCoder::bandWidths(rate, widths);
        uint32_t covered = 0;
        for (uint32_t g = 0; g < count; ++g) covered += widths[g];
        EXPECT_GE(covered, 255u) << rate;
        // Without its last band the list must fall short of 255 magnitudes, so no band is
        // superfluous; the last one may reach beyond 254.
        EXPECT_LT(covered - widths[count - 1], 255u) << rate;
        // The receiver's own bands agree.
        const auto own = refdec::symbolBands(rate);
        // The receiver's list has one entry more than the encoder's count, so the loop compares
        // the first count entries and leaves the extra one out.
        ASSERT_EQ(own.size(), count + 1) << rate;
        for (uint32_t g = 0; g < count; ++g) EXPECT_EQ(uint32_t(own[g].width), widths[g]) << rate << " " << g;
    }
}

// A stream opens with 8 bits for the number of bands less one, 4 bits for a band's count and 4
// bits for the escapes. Here the run escape is 0 and a zero is 1; a run code is the escape, some
// ones and a closing 0. The bits fit run lengths 5, 8, 13, 21 and on, each the sum of the two
// before: 408 = 377 + 21 + 8 + 2 single zeros, and 816 = 610 + 144 + 55 + 5 + 2. Four zeros are
// below the shortest run.
TEST(SymbolCoder, ZerosCodeAsRunsOfTheLongestFittingLength) {
    struct Case {
        uint32_t zeros;
        std::string stream;
    };
    const Case cases[] = {
        {408, "00000000 1111 0000  0 111111111 0  0 111 0  0 1 0  1 1"},
        {816, "00000000 1111 0000  0 1111111111 0  0 1111111 0  0 11111 0  0 0  1 1"},
        {5, "00000000 1111 0000  0 0"},
        {4, "00000000 1111 0000  1111"},
        {13, "00000000 1111 0000  0 110"},
    };
    Coders coders;
    for (const Case& c : cases) {
        std::vector<int32_t> symbols(c.zeros, 0);
        uint8_t out[64];
        const uint32_t length = coders.symbol->encodeSymbols(symbols.data(), c.zeros, out, sizeof out, 320, 3);
        const std::string expected = padded(c.stream);
        ASSERT_EQ(length, expected.size() / 8) << c.zeros;
        EXPECT_EQ(bits(out, 8 * length), expected) << c.zeros;
    }
}

// Sets the band counts by hand and builds the code without encoding, so that the tree is tested
// apart from the counting of symbols. The receiver then has to reach the same leaves and codes
// from the same five counts.
TEST(SymbolCoder, LeafWeightsAndCodesOfABandDescription) {
    Coders coders;
    SymbolCoder& coder = *coders.symbol;
    const uint32_t counts[] = {15, 8, 4, 2, 1};
    std::copy(std::begin(counts), std::end(counts), coder.bandCounts);
    coder.escapeCount = 0;
    ASSERT_TRUE(coder.buildHuffmanTree(5, 320, true));
    // 5 and -5 weigh the same but get 9 and 8 bits, because the run escape 256, the lightest leaf,
    // pairs with 5 first. The order of equal leaves therefore decides the code, and encoder and
    // receiver must list them alike.
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {0, "1"},          {1, "010"},        {-1, "011"},       {2, "0010"},     {-2, "0011"},
        {-3, "0000"},      {3, "00011"},      {-4, "000100"},    {4, "0001011"},  {-5, "00010100"},
        {5, "000101011"},  {256, "000101010"},
    };
    for (const auto& [symbol, code] : expected) EXPECT_EQ(codeBits(coder.code(symbol)), code) << symbol;
    EXPECT_EQ(coder.code(6).length, 0u);
    EXPECT_EQ(coder.code(255).length, 0u) << "no escape leaves without escapes";

    // The receiver rebuilds the same leaves and the same code on its own.
    const auto leaves = refdec::symbolLeaves(refdec::symbolBands(320), {15, 8, 4, 2, 1}, 0);
    // The weights of a band with count c add up to (2c - 1) * 1024. Count 15 gives 29 * 1024 =
    // 29696 for zero; count 8 gives 15360, or 7680 for either sign. The last band holds two
    // magnitudes: count 1 gives 512 per sign, shared as 384 for 4 and 128 for 5. The run escape
    // weighs 1.
    const std::vector<std::pair<int32_t, uint32_t>> weights = {
        {256, 1},     {0, 29696},  {1, 7680},  {-1, 7680}, {2, 3584}, {-2, 3584},
        {3, 1536},    {-3, 1536},  {4, 384},   {-4, 384},  {5, 128},  {-5, 128},
    };
    ASSERT_EQ(leaves.size(), weights.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
        EXPECT_EQ(leaves[i].symbol, weights[i].first) << i;
        EXPECT_EQ(leaves[i].weight, weights[i].second) << i;
    }
    const refdec::CodeTree tree = refdec::symbolTree(leaves);
    for (const auto& [symbol, code] : expected) EXPECT_EQ(tree.codeOf(symbol), code) << symbol;
}

// A tree of one leaf has no branch to take a bit from, yet its symbol still needs a code of length
// 1. The test covers this twice: with zero as the only symbol and with the run escape as the only
// symbol.
TEST(SymbolCoder, ALoneLeafHasTheOneBitCodeZero) {
    Coders coders;
    SymbolCoder& coder = *coders.symbol;
    std::fill(std::begin(coder.bandCounts), std::end(coder.bandCounts), 0u);
    coder.bandCounts[0] = 15;
    coder.escapeCount = 0;
    // One band at this rate holds the magnitude 0 alone, and the last argument false leaves the
    // run escape out, so zero has no partner.
    ASSERT_TRUE(coder.buildHuffmanTree(1, 320, false));
    EXPECT_EQ(codeBits(coder.code(0)), "0");
    // An empty array leaves only the run escape.
    uint8_t out[8];
    // With no symbols the band count is 0 and zero gets no leaf. What remains is the description
    // of 8 + 4 + 4 zero bits, hence two bytes. The call rebuilds the code, so code(0) had to be
    // checked before it.
    EXPECT_EQ(coder.encodeSymbols(nullptr, 0, out, sizeof out, 320, 3), 2u);
    EXPECT_EQ(codeBits(coder.code(256)), "0");
    EXPECT_EQ(bits(out, 16), "0000000000000000");
}

TEST(SymbolCoder, ShortRunsAndRunRemaindersCodeZeroByZero) {
    // Runs of 4, 7 and 13 zeros between ones: four zero codes; a run code
    // for 5 and two zero codes; a run code with the bits 1, 1, 0.
    std::vector<int32_t> symbols = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    symbols.insert(symbols.end(), 13, 0);
    symbols.push_back(1);
    Coders coders;
    SymbolCoder& coder = *coders.symbol;
    uint8_t out[64];
    const uint32_t length = coder.encodeSymbols(symbols.data(), uint32_t(symbols.size()), out, sizeof out, 320, 3);
    // The codes are read after encoding, since the call builds them from the symbols it was given.
    const std::string one = codeBits(coder.code(1));
    const std::string zero = codeBits(coder.code(0));
    const std::string run = codeBits(coder.code(256));
    // A run of five costs the escape and one length bit, against five zero codes. If that did not
    // pay off, the encoder would write plain zeros and the expected string below would be wrong
    // for another reason.
    ASSERT_LE(run.size() + 1, 5 * zero.size()) << "the run escape must pay off here";
    const std::string description = "00000001 1111 0011 0000";  // bands 0 and 1, no escapes
    const std::string expected =
        padded(description + one + repeat(zero, 4) + one + run + "0" + zero + zero + one + run + "110" + one);
    ASSERT_EQ(length, expected.size() / 8);
    EXPECT_EQ(bits(out, 8 * length), expected);
}

// The encoder must compare costs and not merely use a run code whenever five zeros meet. The test
// first makes sure that the run code really is the dearer choice, then checks that plain zero
// codes were written.
TEST(SymbolCoder, ARunCodeLongerThanItsZerosGivesWayToZeroCodes) {
    // Zeros are common (a 1-bit code) and many other magnitudes push the
    // run escape deep, so a run of five costs more as a run code.
    std::vector<int32_t> symbols;
    std::mt19937 rng(5);
    // Odd places hold zeros and even places values from -20 to 20, which spreads the remaining
    // counts over many leaves. The last of the 400 places is odd, and the 7 appended next keeps
    // its zero apart from the run of five.
    for (int i = 0; i < 400; ++i) symbols.push_back(i % 2 ? 0 : int32_t(rng() % 41) - 20);
    const size_t at = symbols.size();
    symbols.insert(symbols.end(), {7, 0, 0, 0, 0, 0, 7});
    Coders coders;
    SymbolCoder& coder = *coders.symbol;
    std::vector<uint8_t> out(4096);
    const uint32_t length = coder.encodeSymbols(symbols.data(), uint32_t(symbols.size()), out.data(),
                                                uint32_t(out.size()), 320, 3);
    ASSERT_GT(length, 0u);
    const std::string zero = codeBits(coder.code(0));
    const std::string run = codeBits(coder.code(256));
    ASSERT_GT(run.size() + 1, 5 * zero.size());
    // The description, every symbol by its own code (no zero follows a
    // zero before the tail), then 7, five zero codes and 7.
    const std::string all = bits(out.data(), 8 * length);
    // The first byte holds the number of bands less one. The description is that byte, 4 bits for
    // a band and 4 for the escapes; it is copied from the stream itself, so this comparison tests
    // the coding of the symbols and leaves the description to the receiver below.
    const size_t bands = std::stoul(all.substr(0, 8), nullptr, 2) + 1;
    std::string expected = all.substr(0, 8 + 4 * bands + 4);
    for (size_t i = 0; i < at; ++i) expected += codeBits(coder.code(symbols[i]));
    expected += codeBits(coder.code(7)) + repeat(zero, 5) + codeBits(coder.code(7));
    EXPECT_EQ(all, padded(expected));
    std::vector<int32_t> decoded(symbols.size());
    size_t used = 0;
    // Decodes with the receiver's own code as a second witness. No magnitude here reaches 255, so
    // the escape width 7 handed over is not used. The used count must equal the length, padding
    // included.
    ASSERT_EQ(refdec::decodeSymbolStream(out.data(), length, uint32_t(symbols.size()), 320, 4, 7, decoded.data(), used),
              refdec::Error::None);
    EXPECT_EQ(decoded, symbols);
    EXPECT_EQ(used, length);
}

// The escape code carries the sign, through the separate codes of 255 and -255, and the plain
// magnitude follows in escapeBits bits. With 12 bits, -1000 is the negative escape and
// 001111101000, and 4095 is the largest value that fits.
TEST(SymbolCoder, MagnitudesFrom255OnAreEscaped) {
    Coders coders;
    SymbolCoder& coder = *coders.symbol;
    coder.escapeBits = 12;
    const std::vector<int32_t> symbols = {254, -254, 255, -255, 4095, -1000, 0, 0};
    uint8_t out[64];
    const uint32_t length = coder.encodeSymbols(symbols.data(), uint32_t(symbols.size()), out, sizeof out, 320, 3);
    ASSERT_GT(length, 0u);
    EXPECT_GT(coder.code(254).length, 0u) << "254 has a code of its own";
    EXPECT_GT(coder.code(255).length, 0u);
    EXPECT_GT(coder.code(-255).length, 0u);
    const std::string esc = codeBits(coder.code(255));
    const std::string negative = codeBits(coder.code(-255));
    const std::string all = bits(out, 8 * length);
    const std::string body = codeBits(coder.code(254)) + codeBits(coder.code(-254)) + esc + "000011111111" +
                             negative + "000011111111" + esc + "111111111111" + negative + "001111101000" +
                             codeBits(coder.code(0)) + codeBits(coder.code(0));
    // The symbols are searched for inside the stream, which spares the test from spelling out the
    // description before them and the padding after them.
    EXPECT_NE(all.find(body), std::string::npos);
}

TEST(SymbolCoder, StreamsThatDoNotFitAreRefusedAndReported) {
    Coders coders;
    testsupport::LogCapture log(coders.config, testsupport::RecordingLogSink::ControlRecords::Keep);
    SymbolCoder& coder = *coders.symbol;
    coder.escapeBits = 9;
    std::vector<int32_t> symbols(816);
    std::mt19937 rng(3);
    // Values from -300 to 300 mix plain codes with escapes, and 300 fits the escape width of 9
    // bits, whose limit is 511.
    for (auto& s : symbols) s = int32_t(rng() % 601) - 300;
    std::vector<uint8_t> out(4096, 0xAA);
    const uint32_t full = coder.encodeSymbols(symbols.data(), 816, out.data(), 4096, 576, 2);
    // Makes sure that the capacities below are all smaller than the full length: full / 2 is at
    // least 50, well above 3.
    ASSERT_GT(full, 100u);
    for (uint32_t capacity : {full - 1, full / 2, 3u, 1u, 0u}) {
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_EQ(coder.encodeSymbols(symbols.data(), 816, out.data(), capacity, 576, 2), 0u) << capacity;
        EXPECT_EQ(out[capacity], 0xAA) << "nothing written at the capacity";
    }
    // One byte to spare is needed for certain success: a write that fills the last byte of the
    // capacity is refused, so a capacity of exactly full would depend on how many bits the last
    // byte holds.
    EXPECT_EQ(coder.encodeSymbols(symbols.data(), 816, out.data(), full + 1, 576, 2), full);
    // The report can repeat per block: the five refusals of this second give one.
    const auto statuses = log.statusTexts();
    EXPECT_EQ(statuses.size(), 1u);
    for (const auto& s : statuses) EXPECT_EQ(s, "2 Bitstream error - decoding failed. Check the log for details");
    const auto lines = log.linesWith("Failed to encode symbol");
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].level, TessarelLogger::LevelError);
    }
}

// ---------------------------------------------------------------------------
// Code of format 0

TEST(LegacySymbolCoder, CodesAndDescriptionAtTurnoverSixteen) {
    Coders coders;
    LegacySymbolCoder& coder = *coders.legacy;
    coder.setTurnoverPoint(16);
    coder.escapeBits = 8;
    std::vector<int32_t> symbols(15, 0);
    for (int i = 0; i < 8; ++i) symbols.push_back(i % 2 ? 1 : -1);
    symbols.insert(symbols.end(), {2, -2, 2});
    uint8_t out[64];
    const uint32_t length = coder.huffmanEncode(symbols.data(), uint32_t(symbols.size()), out, sizeof out);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(bits(out, 16), "0010111110000011");
    EXPECT_EQ(codeBits(coder.code(0)), "1");
    EXPECT_EQ(codeBits(coder.code(-1)), "00");
    EXPECT_EQ(codeBits(coder.code(1)), "011");
    EXPECT_EQ(codeBits(coder.code(-2)), "0100");
    EXPECT_EQ(codeBits(coder.code(2)), "01011");
    EXPECT_EQ(codeBits(coder.code(17)), "010100000");
    EXPECT_EQ(codeBits(coder.code(-17)), "010100001");
    // The 30 uncounted leaves share the prefix 01010. The escapes 17 and -17 take the 4-bit
    // endings 0000 and 0001, which use up the 5-bit endings 0 to 3. The magnitudes 3 to 16, two
    // signs each, take the other 28, from 4 to 31.
    int tail = 4;
    for (int m = 3; m <= 16; ++m) {
        for (int32_t s : {m, -m}) {
            std::string expected = "01010";
            for (int b = 4; b >= 0; --b) expected.push_back((tail >> b) & 1 ? '1' : '0');
            EXPECT_EQ(codeBits(coder.code(s)), expected) << s;
            ++tail;
        }
    }
    EXPECT_EQ(tail, 32);
    // The receiver's own tree agrees.
    const refdec::CodeTree tree = refdec::legacyTree({15, 8, 3}, 16);
    // 17, one above the turnover point, stands for the escape, so the loop covers both escapes as
    // well as the plain symbols.
    for (int32_t s = -17; s <= 17; ++s) EXPECT_EQ(tree.codeOf(s), codeBits(coder.code(s))) << s;
}

// The size field is the highest magnitude whose count is not zero after scaling, and both signs
// share a count. Magnitudes above the turnover point are not counted, so a block of escapes alone
// still sends one count of 0. A scaled count is count * scale / 1024 rounded down: 408 * 38 / 1024
// is 15.1, 100 gives 3.7 and 3 gives 0.1, which is why the twos vanish and the size drops to 1.
TEST(LegacySymbolCoder, HistogramSizeAndScaling) {
    struct Case {
        const char* name;
        int32_t turnover;
        std::vector<std::pair<int32_t, int>> counts;  // magnitude, how many
        std::string description;
    };
    const std::vector<Case> cases = {
        {"size 16", 16, {{0, 10}, {15, 2}, {3, 1}}, "1111 1010 0000 0000 0001 " + repeat("0000", 11) + "0010"},
        {"size 1", 16, {{0, 7}, {20, 3}}, "0000 0111"},
        {"only escapes", 16, {{17, 5}}, "0000 0000"},
        {"turnover caps the size", 2, {{0, 4}, {1, 2}, {2, 1}, {9, 6}}, "0010 0100 0010 0001"},
        // 408 zeros: scale 38 so that 408 becomes 15; 100 ones 3; 3 twos 0.
        {"scaled", 16, {{0, 408}, {1, 100}, {2, 3}}, "0001 1111 0011"},
        // 3000 zeros: scale 5 (6 would give 17), so 3000 becomes 14.
        {"scaled to 14", 16, {{0, 3000}, {1, 300}}, "0001 1110 0001"},
        // 16 zeros: scale 961, the largest becomes 15 and a single one 0.
        {"scaled to 15", 16, {{0, 16}, {1, 1}}, "0000 1111"},
    };
    for (const Case& c : cases) {
        Coders coders;
        LegacySymbolCoder& coder = *coders.legacy;
        coder.setTurnoverPoint(c.turnover);
        coder.escapeBits = 9;
        std::vector<int32_t> symbols;
        // Signs alternate, so the decoded stream also proves that signs survive although the
        // description does not tell them apart.
        for (const auto& [magnitude, n] : c.counts)
            for (int i = 0; i < n; ++i) symbols.push_back(i % 2 ? -magnitude : magnitude);
        std::vector<uint8_t> buffer(4096);
        uint8_t* out = buffer.data();
        const uint32_t length = coder.huffmanEncode(symbols.data(), uint32_t(symbols.size()), out, 4096);
        ASSERT_GT(length, 0u) << c.name;
        const std::string description = withoutSpaces(c.description);
        EXPECT_EQ(bits(out, description.size()), description) << c.name;
        std::vector<int32_t> decoded(symbols.size());
        size_t used = 0;
        const uint32_t count = uint32_t(symbols.size());
        ASSERT_EQ(refdec::decodeLegacyStream(out, length, count, c.turnover, 9, decoded.data(), used),
                  refdec::Error::None)
            << c.name;
        // Symbols whose count was scaled to 0 must come back too: they are missing from the
        // description but keep a code.
        EXPECT_EQ(decoded, symbols) << c.name;
        EXPECT_EQ(used, length) << c.name;
    }
}

// An escape is the code of 17 or -17 by sign, followed by the magnitude itself in escapeBits bits,
// so 153 becomes 10011001. The turnover point 16 is still a plain symbol, while 17 needs its
// magnitude written out. The description counts just the one zero: its 4-bit size field cannot
// reach magnitude 16.
TEST(LegacySymbolCoder, MagnitudesAboveTheTurnoverPointAreEscaped) {
    Coders coders;
    LegacySymbolCoder& coder = *coders.legacy;
    coder.setTurnoverPoint(16);
    coder.escapeBits = 8;
    const std::vector<int32_t> symbols = {16, -16, 17, -17, 153, -100, 0};
    uint8_t out[64];
    const uint32_t length = coder.huffmanEncode(symbols.data(), uint32_t(symbols.size()), out, sizeof out);
    ASSERT_GT(length, 0u);
    const std::string expected = "0000 0001" + codeBits(coder.code(16)) + codeBits(coder.code(-16)) +
                                 codeBits(coder.code(17)) + "00010001" + codeBits(coder.code(-17)) + "00010001" +
                                 codeBits(coder.code(17)) + "10011001" + codeBits(coder.code(-17)) + "01100100" +
                                 codeBits(coder.code(0));
    EXPECT_EQ(bits(out, 8 * length), padded(expected));
}

TEST(LegacySymbolCoder, StreamsThatDoNotFitAreRefusedBeforeTheyAreWritten) {
    Coders coders;
    testsupport::LogCapture log(coders.config, testsupport::RecordingLogSink::ControlRecords::Keep);
    LegacySymbolCoder& coder = *coders.legacy;
    coder.setTurnoverPoint(16);
    coder.escapeBits = 8;
    std::vector<int32_t> symbols(816);
    std::mt19937 rng(9);
    for (auto& s : symbols) s = int32_t(rng() % 81) - 40;
    std::vector<uint8_t> out(4096, 0xAA);
    const uint32_t full = coder.huffmanEncode(symbols.data(), 816, out.data(), 4096);
    // Keeps the fixed capacities, 40 bytes at most, below the full length, so that each of the
    // five calls has to fail.
    ASSERT_GT(full, 100u);
    for (uint32_t capacity : {full - 1, 40u, 8u, 2u, 0u}) {
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_EQ(coder.huffmanEncode(symbols.data(), 816, out.data(), capacity), 0u) << capacity;
        EXPECT_EQ(out[capacity], 0xAA) << "nothing written at the capacity";
    }
    // A stream that fits is the same as without the checks.
    std::vector<uint8_t> again(full + 1);
    ASSERT_EQ(coder.huffmanEncode(symbols.data(), 816, again.data(), full + 1), full);
    // Clears the 0xAA filling of the refused calls, so that equal bytes below can come from the
    // new stream alone.
    std::fill(out.begin(), out.end(), 0);
    coder.huffmanEncode(symbols.data(), 816, out.data(), 4096);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + full, out.begin()));

    // The report can repeat per block: the five refusals of this second give one.
    const auto statuses = log.statusTexts();
    EXPECT_EQ(statuses.size(), 1u);
    for (const auto& s : statuses) EXPECT_EQ(s, "2 Bitstream error - decoding failed. Check the log for details");
    EXPECT_EQ(log.linesWith("Failed to encode symbol").size(), 1u);
}

TEST(LegacySymbolCoder, TooLargeATurnoverPointBuildsNoCode) {
    // The two builds report the same failure with texts that differ in one letter. The whole text
    // is compared, so the spelling of either message is part of the expected behaviour. A fresh
    // set of coders and a fresh capture keep the count at one line per build.
    for (auto build : {LegacySymbolCoder::Build::Channel, LegacySymbolCoder::Build::Quadrature}) {
        Coders coders;
        testsupport::LogCapture log(coders.config, testsupport::RecordingLogSink::ControlRecords::Keep);
        LegacySymbolCoder& coder = *coders.legacy;
        coder.setTurnoverPoint(256);  // 576 kbit/s: more leaves than the list holds
        coder.escapeBits = 10;
        const std::vector<int32_t> symbols = {0, 1, -300, 2};
        uint8_t out[64];
        EXPECT_EQ(coder.huffmanEncode(symbols.data(), 4, out, sizeof out, build), 0u);
        const auto lines = log.linesWith("Failed to write histogram");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, build == LegacySymbolCoder::Build::Channel
                                     ? "Failed to write histogram, discarding data blok"
                                     : "Failed to write histogram, discarding data block");
        EXPECT_EQ(lines[0].level, TessarelLogger::LevelError);
    }
}

// ---------------------------------------------------------------------------
// The packer

struct PackRig {
    PackRig() : coder(new BlockCoder(&config)), indices(std::make_unique<int32_t[][kMaxBlockSamples]>(3)) {}

    struct Result {
        uint32_t payloadEnd = 0;
        uint8_t difference = 0;
        // A value the packer is not expected to produce, so a test can see whether the output was
        // set at all.
        uint32_t quadratureLength = 777;
        uint32_t returned = 0;
    };
    // n counts the samples of one row. With the defaults for reset and rds the streams start at
    // byte 0 + 2 + 3 = 5, the offset that the tie test adds to its lengths.
    Result pack(uint32_t n, int32_t format, int32_t rate, bool quadratureSilent, uint32_t reset = 0,
                uint32_t rds = 3) {
        Result r;
        r.returned = coder->packEncodedBlock(indices.get(), n, reset, rds, quadratureSilent ? 1 : 0, r.payloadEnd,
                                             r.difference, r.quadratureLength, rate, format);
        return r;
    }

    TessarelInstanceConfig config;
    std::unique_ptr<BlockCoder> coder;
    std::unique_ptr<int32_t[][kMaxBlockSamples]> indices;
};

// The difference variant is allowed when the largest absolute difference is at most 2^escapeBits -
// 1: width 7 admits 127 and -127 but not 128, and width 0 admits equal channels alone. The limit
// holds for format 0 and format 3 alike.
TEST(Packer, TriesTheDifferenceVariantUpToTheEscapeWidth) {
    struct Case {
        uint32_t escapeBits;
        int32_t largestDifference;
        bool tried;
    };
    const Case cases[] = {{7, 127, true}, {7, 128, false}, {7, -127, true}, {7, -128, false},
                          {0, 0, true},   {0, 1, false},   {12, 4095, true}, {12, 4096, false}};
    for (int32_t format : {0, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(format) + ": " + std::to_string(c.largestDifference));
            PackRig rig;
            rig.coder->symbolCoder.escapeBits = c.escapeBits;
            rig.coder->legacySymbolCoder.escapeBits = c.escapeBits;
            rig.coder->legacySymbolCoder.setTurnoverPoint(16);
            std::mt19937 rng(4);
            for (uint32_t i = 0; i < 408; ++i) {
                rig.indices[0][i] = int32_t(rng() % 21) - 10;
                // The channels are equal but for one sample, so the difference stream is nearly
                // all zeros and wins by far whenever it is tried. That lets the flag show whether
                // the packer tried it.
                rig.indices[1][i] = rig.indices[0][i];
            }
            rig.indices[1][100] = rig.indices[0][100] + c.largestDifference;
            const auto r = rig.pack(408, format, 320, true);
            EXPECT_EQ(r.difference, c.tried ? 1 : 0);
        }
    }
}

TEST(Packer, KeepsTheJoinedStreamOnATie) {
    // Random small blocks until both variants come out the same length, and
    // until the difference variant is one byte shorter.
    PackRig rig;
    rig.coder->symbolCoder.escapeBits = 7;
    std::mt19937 rng(8);
    bool tie = false;
    bool shorter = false;
    uint8_t scratch[4096];
    for (int attempt = 0; attempt < 20000 && !(tie && shorter); ++attempt) {
        const uint32_t n = 4 + rng() % 12;
        std::vector<int32_t> joined(2 * n), first(n), second(n);
        for (uint32_t i = 0; i < n; ++i) {
            rig.indices[0][i] = int32_t(rng() % 5) - 2;
            // About two thirds of the samples are copied from channel one, which brings the two
            // variants close in length and makes a tie likely to turn up.
            rig.indices[1][i] = rng() % 3 ? rig.indices[0][i] : int32_t(rng() % 5) - 2;
            joined[i] = first[i] = rig.indices[0][i];
            joined[n + i] = rig.indices[1][i];
            second[i] = rig.indices[1][i] - rig.indices[0][i];
        }
        SymbolCoder& coder = rig.coder->symbolCoder;
        // The joined variant codes both channels as one stream of 2n symbols; the difference
        // variant codes channel one and the difference as two streams. The scratch bytes do not
        // matter, just the three lengths, which predict what the packer should choose.
        const uint32_t j = coder.encodeSymbols(joined.data(), 2 * n, scratch, sizeof scratch, 320, 3);
        const uint32_t c = coder.encodeSymbols(first.data(), n, scratch, sizeof scratch, 320, 3);
        const uint32_t d = coder.encodeSymbols(second.data(), n, scratch, sizeof scratch, 320, 3);
        const bool tied = c + d == j;
        const bool oneShorter = c + d + 1 == j;
        // Packs a block only if it shows an outcome not seen yet, so either outcome is checked
        // once.
        if (!(tied && !tie) && !(oneShorter && !shorter)) continue;
        const auto r = rig.pack(n, 3, 320, true);
        if (tied) {
            tie = true;
            EXPECT_EQ(r.difference, 0);
            EXPECT_EQ(r.payloadEnd, 5 + j);
        } else {
            shorter = true;
            EXPECT_EQ(r.difference, 1);
            EXPECT_EQ(r.payloadEnd, 5 + c + d);
        }
    }
    // The search is capped, so it can end without a find; these two checks keep the test from
    // passing without having compared anything.
    EXPECT_TRUE(tie);
    EXPECT_TRUE(shorter);
}

TEST(Packer, EqualChannelsCodeTheirDifferenceAsRuns) {
    for (int32_t format : {0, 1, 3}) {
        // Equal channels have the largest difference 0, which is within the limit even at escape
        // width 0. No sample exceeds 15, so no value needs an escape either.
        PackRig rig;  // before any reset: escape width 0
        rig.coder->legacySymbolCoder.setTurnoverPoint(16);
        std::mt19937 rng(2);
        for (uint32_t i = 0; i < 408; ++i) rig.indices[0][i] = rig.indices[1][i] = int32_t(rng() % 31) - 15;
        const auto r = rig.pack(408, format, 320, true, 41, 5);
        EXPECT_EQ(r.difference, 1) << format;
        // The difference stream: its description and runs of zeros.
        const uint32_t start = 41 + 5 + 2;
        std::vector<int32_t> decoded(816);
        size_t used0 = 0, used1 = 0;
        const uint8_t* p = rig.coder->payload + start;
        const size_t room = r.payloadEnd - start;
        if (format == 0) {
            ASSERT_EQ(refdec::decodeLegacyStream(p, room, 408, 16, 0, decoded.data(), used0), refdec::Error::None);
            // The first stream ends on a whole byte, so its used count is where the difference
            // stream begins. The results land in the two halves of decoded: channel one as it is,
            // then the difference.
            ASSERT_EQ(refdec::decodeLegacyStream(p + used0, room - used0, 408, 16, 0, decoded.data() + 408, used1),
                      refdec::Error::None);
        } else {
            const uint32_t k = format < 3 ? 3 : 4;
            ASSERT_EQ(refdec::decodeSymbolStream(p, room, 408, 320, k, 0, decoded.data(), used0), refdec::Error::None);
            ASSERT_EQ(refdec::decodeSymbolStream(p + used0, room - used0, 408, 320, k, 0, decoded.data() + 408, used1),
                      refdec::Error::None);
            // At format 3 the 408 zeros take 16 bits of description and 21 bits of codes, hence 5
            // bytes. The bound is not applied to format 0, whose tree has no leaf for runs, so
            // that every zero costs at least one bit.
            EXPECT_LE(used1, 8u) << "408 zeros take a few bytes";
        }
        EXPECT_EQ(used0 + used1, room);
        for (uint32_t i = 0; i < 408; ++i) {
            EXPECT_EQ(decoded[i], rig.indices[0][i]);
            EXPECT_EQ(decoded[408 + i], 0);
        }
    }
}

TEST(Packer, ASilentChannelTwoHasNoStream) {
    PackRig rig;
    rig.coder->symbolCoder.escapeBits = 7;
    std::mt19937 rng(6);
    // Row 2 is filled as well, so a missing third stream comes from the silent flag and not from
    // empty input.
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < 408; ++i) rig.indices[c][i] = int32_t(rng() % 9) - 4;
    std::fill(rig.coder->payload, rig.coder->payload + BlockCoder::kPayloadSize, uint8_t{0xAA});
    const auto silent = rig.pack(408, 3, 320, true);
    EXPECT_EQ(silent.quadratureLength, 777u) << "left as it was";
    EXPECT_EQ(silent.returned, 1u);
    // Checked for the joined variant alone: the difference variant is kept when it is shorter, so
    // the longer attempt may have left bytes beyond its end.
    if (!silent.difference) {
        EXPECT_EQ(rig.coder->payload[silent.payloadEnd], 0xAA) << "nothing after the streams";
    }

    const auto coded = rig.pack(408, 3, 320, false);
    // payloadEnd marks the end of the two channels' streams. The quadrature stream begins right
    // there and is reported through its own length, so coding it must not move the mark.
    EXPECT_EQ(coded.payloadEnd, silent.payloadEnd);
    EXPECT_GT(coded.quadratureLength, 0u);
    EXPECT_EQ(coded.returned, coded.quadratureLength);
    std::vector<int32_t> decoded(408);
    size_t used = 0;
    ASSERT_EQ(refdec::decodeSymbolStream(rig.coder->payload + coded.payloadEnd, coded.quadratureLength, 408, 320, 4, 7,
                                         decoded.data(), used),
              refdec::Error::None);
    EXPECT_EQ(used, coded.quadratureLength);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), rig.indices[2]));
}

TEST(Packer, StartsAfterTheResetDataPilotPhaseAndRdsField) {
    PackRig rig;
    for (uint32_t i = 0; i < 408; ++i) rig.indices[0][i] = rig.indices[1][i] = rig.indices[2][i] = 0;
    std::fill(rig.coder->payload, rig.coder->payload + 64, uint8_t{0xAA});
    // 816 zeros make a joined stream of 48 bits, or 6 bytes, against two streams of 5 bytes for
    // the difference variant, so the joined one is kept.
    const auto r = rig.pack(408, 3, 320, true, 41, 5);
    // 816 zeros: one joined stream, right after 41 + 2 + 5 bytes.
    for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(rig.coder->payload[i], 0xAA) << i;
    EXPECT_EQ(rig.coder->payload[48], 0x00) << "the description's G - 1";
    EXPECT_GT(r.payloadEnd, 48u);
}

}  // namespace
