// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/ErasureCode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"

namespace {

using transporttest::Bytes;
using transporttest::hexBytes;

// Holds k pseudo-random data blocks along with the pointer array that the encoder takes. The
// pointers refer to the buffers inside data, so a copied Blocks would still point at the
// original's bytes.
struct Blocks {
    std::vector<Bytes> data;
    std::vector<const uint8_t*> pointers;

    // The seed fixes the content, so a failing case repeats with the same bytes. The pointers are
    // collected in a second loop, once data has stopped growing.
    Blocks(int k, int size, uint32_t seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < k; ++i) {
            Bytes block(static_cast<size_t>(size));
            for (auto& b : block) b = uint8_t(random());
            data.push_back(block);
        }
        for (auto& block : data) pointers.push_back(block.data());
    }
};

// Recovery blocks lie back to back in the area: with size 16, block 1 is bytes 16 to 31. The area
// must hold at least (j + 1) * size bytes.
Bytes recoveryBlock(const Bytes& area, int j, int size) {
    return Bytes(area.begin() + j * size, area.begin() + (j + 1) * size);
}

TEST(Gf256, ProductsAndQuotientsFollowThePolynomial0x187) {
    const Gf256Tables& gf = initGf256Tables();
    // Doubling 0x80 gives 0x100, which overflows eight bits; XOR with the polynomial 0x187 brings
    // it back to 0x87.
    EXPECT_EQ(gf.product[2][0x80], 0x87);
    EXPECT_EQ(gf.product[0x53][0xCA], 0xA8);
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(gf.product[a][0], 0);
        EXPECT_EQ(gf.product[0][a], 0);
        // The first index of quotient is the divisor and the second the dividend, so
        // quotient[a][b] is b / a. This line therefore covers division by zero and the next one
        // covers zero divided by a.
        EXPECT_EQ(gf.quotient[0][a], 0) << "division by 0 gives 0";
        EXPECT_EQ(gf.quotient[a][0], 0);
    }
    // Against the test receiver's own shift-and-add arithmetic, and b / a x a = b.
    for (int a = 1; a < 256; ++a) {
        // Both loops start at 1 because the round trip b / a x a = b cannot hold for a = 0, where
        // the quotient is defined as 0.
        for (int b = 1; b < 256; ++b) {
            ASSERT_EQ(gf.product[a][b], testreceiver::gf::mul(uint8_t(a), uint8_t(b))) << a << " x " << b;
            ASSERT_EQ(gf.product[a][gf.quotient[a][b]], b) << b << " / " << a;
        }
    }
}

TEST(Gf256, TablesAreBuiltOnceAndSharedAcrossThreads) {
    const Gf256Tables* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the joins below come before the slots are read, so
    // the test itself adds no data race to the first build of the tables.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &initGf256Tables(); });
    for (auto& t : threads) t.join();
    for (auto* tables : seen) EXPECT_EQ(tables, &initGf256Tables());
    EXPECT_EQ(initGf256Tables().product[0x53][0xCA], 0xA8) << "building again changes nothing";
}

TEST(ErasureMatrix, FixedAndGeneratedElements) {
    const uint8_t* m2 = TRP::Erasure::fixedMatrix(2);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(Bytes(m2, m2 + 4), hexBytes("01 C3 02 04"));

    const auto m7 = testreceiver::encodingMatrix(4, 7);
    EXPECT_EQ(m7[1], hexBytes("02 9E 05 34"));
    EXPECT_EQ(m7[6], hexBytes("08 0B C1 75"));

    // The encoder's fixed matrices agree with the receiver's own expansion.
    for (int m = 2; m <= 6; ++m) {
        const uint8_t* fixed = TRP::Erasure::fixedMatrix(m);
        // A fixed matrix has 256 - m columns, the largest k that m allows. Row 0 is not stored, so
        // row r starts at (r - 1) * stride: for m = 3 the stride is 253 and row 2 starts at byte
        // 253.
        const int stride = 256 - m;
        const auto rows = testreceiver::encodingMatrix(stride, m);
        for (int r = 1; r < m; ++r) {
            ASSERT_EQ(Bytes(fixed + (r - 1) * stride, fixed + r * stride), rows[size_t(r)]) << "m " << m << " row " << r;
        }
    }
}

TEST(ErasureMatrix, GeneratedColumnsComeCheapestFirst) {
    const uint8_t* m7 = TRP::Erasure::generatedColumns(7);
    ASSERT_NE(m7, nullptr);
    EXPECT_EQ(Bytes(m7, m7 + 8), hexBytes("01 58 31 1B 07 A6 76 15"));
    const int weights[] = {151, 152, 159, 160, 161};
    // The index is i + 1 because the leading 1 stands outside the weight order. The first pair
    // checked is 0x58 with weight 151, the last 0xA6 with weight 161.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TRP::Erasure::columnWeight(7, m7[i + 1]), weights[i]) << i;
    EXPECT_EQ(TRP::Erasure::bitMatrixOnes(1), 8);
    // Multiplying by 2 moves seven of the bits up by one place, which gives seven ones, and turns
    // 0x80 into 0x87, which has four more: 11 in all. Multiplying by 1 is the identity with 8.
    EXPECT_EQ(TRP::Erasure::bitMatrixOnes(2), 11);

    const uint8_t* m254 = TRP::Erasure::generatedColumns(254);
    ASSERT_NE(m254, nullptr);
    EXPECT_EQ(Bytes(m254, m254 + 2), hexBytes("01 15"));

    // Every m: 255 - m distinct columns after Y_0 = 1, none of them 0, 1 or a
    // used row value, in ascending (weight, value) order.
    for (int m = 7; m <= 254; ++m) {
        const uint8_t* y = TRP::Erasure::generatedColumns(m);
        bool used[256] = {};
        used[0] = used[1] = true;
        // Besides 0 and 1, the m - 1 row values are taken. That leaves 256 - 2 - (m - 1) = 255 - m
        // values, 248 for m = 7, so the distinct columns checked below use up all that remain.
        for (int r = 0; r < m - 1; ++r) used[TRP::ErasureTables::kRowValues[r]] = true;
        ASSERT_EQ(y[0], 1);
        for (int c = 1; c <= 255 - m; ++c) {
            ASSERT_FALSE(used[y[c]]) << "m " << m << " column " << c;
            used[y[c]] = true;
            // Column 1 has no ordered predecessor, since y[0] is the fixed 1 whatever its weight.
            // From column 2 on, equal weights are decided by the smaller value, which makes the
            // order unique.
            if (c > 1) {
                const int previous = TRP::Erasure::columnWeight(m, y[c - 1]);
                const int current = TRP::Erasure::columnWeight(m, y[c]);
                ASSERT_TRUE(previous < current || (previous == current && y[c - 1] < y[c])) << "m " << m << " column " << c;
            }
        }
    }
}

// Three data blocks 00..0F, 10..1F, 20..2F.
struct RecoveryCase {
    int m;
    std::vector<std::string> blocks;  // recovery blocks 0 to m - 1
};

TEST(ErasureEncode, RecoveryBlocksOfThreeSixteenByteBlocks) {
    // Block 0 is the same for the three values of m, because it is the plain XOR of the data: its
    // first byte is 00 ^ 10 ^ 20 = 30. The later blocks depend on m.
    const RecoveryCase cases[] = {
        {2, {"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F", "22 22 36 37 30 31 3A 3B 34 35 3E 3F 38 39 1A 1A"}},
        {3,
         {"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F", "38 39 3A 3B 14 14 34 35 26 26 32 33 2C 2D 36 37",
          "1A 1A 1E 1E 1A 1A 16 16 12 13 14 14 2C 2D 3E 3F"}},
        {7,
         {"30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F", "10 10 08 09 1A 1A 06 07 08 09 12 12 36 37 10 11",
          "3E 3E 22 22 0E 0F 28 28 08 09 0A 0B 24 24 34 35", "0E 0F 00 01 1A 1A 0E 0F 10 10 10 10 18 19 2A 2A",
          "3C 3D 3E 3E 0A 0B 04 05 26 26 02 03 24 24 24 24", "3C 3D 16 16 02 02 36 37 28 28 28 28 28 28 28 28",
          "30 31 12 12 16 16 12 12 1E 1E 02 02 16 16 32 32"}},
    };
    Bytes data[3];
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 16; ++i) data[b].push_back(uint8_t(16 * b + i));
    }
    const uint8_t* pointers[3] = {data[0].data(), data[1].data(), data[2].data()};
    // One context serves the three cases, so a matrix left from a smaller m must not leak into the
    // next result.
    ErasureCodeContext context;
    for (const auto& c : cases) {
        // The area starts as 0xEE, a value that occurs in none of the expected blocks, so a byte
        // the encoder leaves unwritten shows up as a mismatch.
        Bytes area(size_t(c.m) * 16, 0xEE);
        ASSERT_EQ(erasureEncode(context, 3, c.m, pointers, area.data(), 16), 0) << "m " << c.m;
        for (int j = 0; j < c.m; ++j) EXPECT_EQ(recoveryBlock(area, j, 16), hexBytes(c.blocks[size_t(j)])) << "m " << c.m << " block " << j;
    }
}

// Both product paths (direct for m <= 4, windowed for m >= 5) against the
// receiver's bit-matrix rule, over block sizes that leave odd sub-blocks.
TEST(ErasureEncode, EveryPathMatchesTheBitMatrixRule) {
    ErasureCodeContext context;
    for (int m : {2, 3, 4, 5, 6, 7, 12, 56}) {
        for (int k : {2, 5, 17}) {
            // The bit-matrix rule splits a block into eight sub-blocks, here of 1, 5 and 133
            // bytes. These odd lengths exercise the tail handling of loops that work on wider
            // units.
            for (int size : {8, 40, 1064}) {
                Blocks blocks(k, size, uint32_t(m * 1000 + k + size));
                Bytes area(size_t(m) * size_t(size));
                ASSERT_EQ(erasureEncode(context, k, m, blocks.pointers.data(), area.data(), size), 0);
                const auto matrix = testreceiver::encodingMatrix(k, m);
                for (int j = 0; j < m; ++j) {
                    // The expected block starts at zero because addProduct accumulates: row j of
                    // the matrix supplies one factor per data block, and the k products are added
                    // up.
                    Bytes expected(size_t(size), 0);
                    for (int x = 0; x < k; ++x) testreceiver::addProduct(expected.data(), blocks.data[size_t(x)].data(), matrix[size_t(j)][size_t(x)], size_t(size));
                    ASSERT_EQ(recoveryBlock(area, j, size), expected) << "k " << k << " m " << m << " B " << size << " j " << j;
                }
            }
        }
    }
}

TEST(ErasureEncode, RefusalsAndDegenerateGroups) {
    ErasureCodeContext context;
    {
        SCOPED_TRACE("k = 1 copies the block into every recovery block, any size");
        Blocks one(1, 13, 1);
        Bytes area(5 * 13);
        // With a single data block no matrix product is needed, so 13 bytes are accepted although
        // 13 is not a multiple of 8.
        ASSERT_EQ(erasureEncode(context, 1, 5, one.pointers.data(), area.data(), 13), 0);
        for (int j = 0; j < 5; ++j) EXPECT_EQ(recoveryBlock(area, j, 13), one.data[0]);
    }
    {
        SCOPED_TRACE("k = 2, m = 1: only the XOR block, any size");
        Blocks two(2, 13, 2);
        Bytes area(13);
        ASSERT_EQ(erasureEncode(context, 2, 1, two.pointers.data(), area.data(), 13), 0);
        for (int i = 0; i < 13; ++i) EXPECT_EQ(area[size_t(i)], two.data[0][size_t(i)] ^ two.data[1][size_t(i)]);
    }
    {
        SCOPED_TRACE("k + m = 257 is refused after the XOR block; 256 works");
        Blocks blocks(200, 16, 3);
        Bytes area(57 * 16, 0);
        // The area may already have changed when -1 comes back: block 0 is written before the
        // limit on k + m is checked. A caller must go by the return value and not by the content
        // of the area.
        EXPECT_EQ(erasureEncode(context, 200, 57, blocks.pointers.data(), area.data(), 16), -1);
        Bytes xorBlock(16, 0);
        for (const auto& block : blocks.data) {
            for (int i = 0; i < 16; ++i) xorBlock[size_t(i)] ^= block[size_t(i)];
        }
        EXPECT_EQ(recoveryBlock(area, 0, 16), xorBlock);
        EXPECT_EQ(recoveryBlock(area, 1, 16), Bytes(16, 0)) << "nothing beyond block 0";
        // The same context is used right after the refusal, so a refused call must leave it fit
        // for the next one. The last row, 55, is checked because it lies at the very edge of the
        // limit of 256.
        ASSERT_EQ(erasureEncode(context, 200, 56, blocks.pointers.data(), area.data(), 16), 0);
        const auto matrix = testreceiver::encodingMatrix(200, 56);
        Bytes last(16, 0);
        for (int x = 0; x < 200; ++x) testreceiver::addProduct(last.data(), blocks.data[size_t(x)].data(), matrix[55][size_t(x)], 16);
        EXPECT_EQ(recoveryBlock(area, 55, 16), last);
    }
    {
        SCOPED_TRACE("a block size not a multiple of 8 with k, m >= 2");
        Blocks blocks(3, 12, 4);
        Bytes area(2 * 12);
        // Twelve bytes cannot be divided into eight equal sub-blocks, which the products for a
        // second recovery block need. Copying and plain XOR have no such need.
        EXPECT_EQ(erasureEncode(context, 3, 2, blocks.pointers.data(), area.data(), 12), -1);
    }
    {
        SCOPED_TRACE("B = 4104 above the capacity: -1 and nothing written");
        // 4104 is a multiple of 8, so only the size limit can cause this refusal. Here not even
        // the XOR block may be written, unlike in the k + m case above.
        Blocks blocks(2, 4104, 5);
        Bytes area(2 * 4104, 0x5A);
        EXPECT_EQ(erasureEncode(context, 2, 2, blocks.pointers.data(), area.data(), 4104), -1);
        EXPECT_EQ(area, Bytes(2 * 4104, 0x5A));
    }
    {
        SCOPED_TRACE("no data block at all");
        Bytes area(16, 0x5A);
        // The pointer array is null, so the call has to be refused before any data block is looked
        // up.
        EXPECT_EQ(erasureEncode(context, 0, 1, nullptr, area.data(), 16), -1);
        EXPECT_EQ(area, Bytes(16, 0x5A));
    }
}

// A context keeps the generated matrix of its last (k, m); a change of either
// must regenerate it, and two contexts (two groups) do not disturb each other.
TEST(ErasureEncode, GeneratedMatrixFollowsKAndMAcrossCallsAndContexts) {
    ErasureCodeContext first;
    ErasureCodeContext second;
    Blocks blocks(9, 64, 6);
    // The steps change k alone, then m alone, then both, ending on the first pair again. A context
    // that compared only one of the two values would reuse a stale matrix at one of these steps.
    for (auto [k, m] : {std::pair{9, 8}, {6, 8}, {6, 9}, {9, 8}}) {
        Bytes a(size_t(m) * 64), b(size_t(m) * 64);
        ASSERT_EQ(erasureEncode(first, k, m, blocks.pointers.data(), a.data(), 64), 0);
        ASSERT_EQ(erasureEncode(second, k, m, blocks.pointers.data(), b.data(), 64), 0);
        EXPECT_EQ(a, b);
        const auto matrix = testreceiver::encodingMatrix(k, m);
        Bytes expected(64, 0);
        // The last block is compared, not block 0, because block 0 is the XOR of the data and
        // would come out right even with a stale matrix.
        for (int x = 0; x < k; ++x) testreceiver::addProduct(expected.data(), blocks.data[size_t(x)].data(), matrix[size_t(m - 1)][size_t(x)], 64);
        EXPECT_EQ(recoveryBlock(a, m - 1, 64), expected) << "k " << k << " m " << m;
    }
}

}  // namespace
