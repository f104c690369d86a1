// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/ErasureCode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "transport/ErasureCodeTables.h"

namespace {

namespace T = TRP::ErasureTables;

constexpr int kFirstGeneratedM = 7;
constexpr int kLastGeneratedM = 254;  // k is at least 2, so m is at most 254

// Everything derived from the field once per process: the product and
// quotient tables, the fixed matrices expanded from their row and column
// values, and the column order of every generated matrix (it depends on m
// only, so it is worked out once rather than per group).
struct FieldData {
    Gf256Tables tables;
    uint8_t ones[256];
    uint8_t fixed[7][5 * 253];  // m = 2..6: (m - 1) rows of 256 - m
    uint8_t columns[kLastGeneratedM + 1][256];

    FieldData() {
        // exp holds 2^i for i = 0..510 (period 255) and 0 above, log(0) = 512 and
        // log(1) = 255, so that exp[log a + log b] and exp[log b + 255 - log a]
        // never need a modulo.
        uint8_t exp[1025] = {};
        uint16_t log[256] = {};
        unsigned value = 1;
        for (int i = 0; i < 511; ++i) {
            exp[i] = uint8_t(value);
            value <<= 1;
            if (value & 0x100) value ^= 0x187;
        }
        log[0] = 512;
        log[1] = 255;
        for (int i = 1; i < 255; ++i) log[exp[i]] = uint16_t(i);

        std::memset(&tables, 0, sizeof tables);
        for (int a = 1; a < 256; ++a) {
            for (int b = 1; b < 256; ++b) {
                tables.product[a][b] = exp[log[a] + log[b]];
                tables.quotient[a][b] = exp[log[b] + 255 - log[a]];
            }
        }

        for (int e = 0; e < 256; ++e) {
            int count = 0;
            uint8_t v = uint8_t(e);
            for (int i = 0; i < 8; ++i) {
                count += std::popcount(unsigned(v));
                v = tables.product[2][v];
            }
            ones[e] = uint8_t(count);
        }

        buildFixed();
        buildColumnOrders();
    }

    void buildFixed() {
        std::memset(fixed, 0, sizeof fixed);
        std::memcpy(fixed[2], T::kFixedRowM2, sizeof T::kFixedRowM2);
        expand(3, T::kFixedRowValuesM3, T::kFixedRowFactorsM3, T::kFixedColumnsM3);
        expand(4, T::kFixedRowValuesM4, T::kFixedRowFactorsM4, T::kFixedColumnsM4);
        expand(5, T::kFixedRowValuesM5, T::kFixedRowFactorsM5, T::kFixedColumnsM5);
        expand(6, T::kFixedRowValuesM6, T::kFixedRowFactorsM6, T::kFixedColumnsM6);
    }

    // e(r, x) = s_r x Y_x / (X_r + Y_x)
    void expand(int m, const uint8_t* x, const uint8_t* s, const uint8_t* y) {
        const int stride = 256 - m;
        for (int r = 1; r < m; ++r) {
            for (int column = 0; column < stride; ++column) {
                const uint8_t yx = y[column];
                fixed[m][(r - 1) * stride + column] =
                    tables.product[s[r - 1]][tables.quotient[uint8_t(x[r - 1] ^ yx)][yx]];
            }
        }
    }

    // Every element but 0, 1 and the first m - 1 row values, by ascending
    // column weight and then by value, after Y_0 = 1. The weights grow by one
    // row per m, so they are carried from one m to the next.
    void buildColumnOrders() {
        std::memset(columns, 0, sizeof columns);
        uint16_t weight[256] = {};
        bool excluded[256] = {};
        excluded[0] = excluded[1] = true;
        for (int m = 2; m <= kLastGeneratedM; ++m) {
            const uint8_t x = T::kRowValues[m - 2];
            excluded[x] = true;
            for (int y = 0; y < 256; ++y) weight[y] = uint16_t(weight[y] + ones[tables.quotient[uint8_t(x ^ y)][y]]);
            if (m < kFirstGeneratedM) continue;

            uint8_t* order = columns[m];
            order[0] = 1;
            int n = 1;
            for (int y = 0; y < 256; ++y) {
                if (!excluded[y]) order[n++] = uint8_t(y);
            }
            std::sort(order + 1, order + n, [&weight](uint8_t a, uint8_t b) {
                return weight[a] != weight[b] ? weight[a] < weight[b] : a < b;
            });
        }
    }
};

const FieldData& fieldData() {
    static const FieldData data;
    return data;
}

// out ^= a ^ b
void xorTwoInto(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    typedef uint8_t Chunk __attribute__((vector_size(32)));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        Chunk o, x, y;
        std::memcpy(&o, out + i, 32);
        std::memcpy(&x, a + i, 32);
        std::memcpy(&y, b + i, 32);
        o ^= x ^ y;
        std::memcpy(out + i, &o, 32);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t o, x, y;
        std::memcpy(&o, out + i, 8);
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        o ^= x ^ y;
        std::memcpy(out + i, &o, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(out[i] ^ a[i] ^ b[i]);
}

// The products of rows 1 to m - 1 straight from the bit matrices: for every
// one bit (i, j) of an element, sub-block j of the data block goes into
// sub-block i of the recovery block. Cheap enough while m is small.
void multiplyDirect(const Gf256Tables& gf, int k, int m, const uint8_t* matrix, int stride,
                    const uint8_t* const* data, uint8_t* recovery1, int S) {
    const size_t blockBytes = size_t(S) * 8;
    for (int r = 1; r < m; ++r) {
        uint8_t* out = recovery1 + size_t(r - 1) * blockBytes;
        for (int x = 0; x < k; ++x) {
            const uint8_t e = matrix[(r - 1) * stride + x];
            const uint8_t* in = data[x];
            if (e == 1) {  // the identity: the whole block at once
                xorBlocks(out, out, in, blockBytes);
                continue;
            }
            uint8_t v = e;
            for (int i = 0; i < 8; ++i) {
                uint8_t* target = out + size_t(i) * S;
                for (int j = 0; j < 8; ++j) {
                    if ((v >> j) & 1) xorBlocks(target, target, in + size_t(j) * S, size_t(S));
                }
                v = gf.product[2][v];
            }
        }
    }
}

}  // namespace

const Gf256Tables& initGf256Tables() {
    return fieldData().tables;
}

namespace TRP::Erasure {

const uint8_t* fixedMatrix(int m) noexcept {
    if (m < 2 || m > 6) return nullptr;
    return fieldData().fixed[m];
}

const uint8_t* generatedColumns(int m) noexcept {
    if (m < kFirstGeneratedM || m > kLastGeneratedM) return nullptr;
    return fieldData().columns[m];
}

int columnWeight(int m, uint8_t y) noexcept {
    const FieldData& d = fieldData();
    int weight = 0;
    for (int r = 1; r < m && r <= 254; ++r) {
        weight += d.ones[d.tables.quotient[uint8_t(T::kRowValues[r - 1] ^ y)][y]];
    }
    return weight;
}

int bitMatrixOnes(uint8_t e) noexcept {
    return fieldData().ones[e];
}

}  // namespace TRP::Erasure

ErasureCodeContext::ErasureCodeContext(int capacityBytes)
    : workArea(new uint8_t[kWorkAreaSize]()),
      workspace(new uint8_t[size_t(kCombinations) * size_t(capacityBytes > 0 ? capacityBytes : 0) / 8 + 1]()),
      capacity(capacityBytes),
      workspaceSize(kCombinations * (capacityBytes > 0 ? capacityBytes : 0) / 8) {}

void xorBlocks(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    // Whole 32-byte chunks that the compiler keeps in vector registers, then
    // words, then bytes; identical results on every processor.
    typedef uint8_t Chunk __attribute__((vector_size(32)));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        Chunk x, y;
        std::memcpy(&x, a + i, 32);
        std::memcpy(&y, b + i, 32);
        x ^= y;
        std::memcpy(out + i, &x, 32);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(a[i] ^ b[i]);
}

void multiplyBitMatrix(ErasureCodeContext& context, int k, int m, const uint8_t* matrix, int stride,
                       const uint8_t* const* data, uint8_t* recovery1, int S) {
    const Gf256Tables& gf = initGf256Tables();
    const size_t sub = size_t(S);
    const size_t blockBytes = sub * 8;
    uint8_t* workspace = context.workspace.get();
    // combination[w][n]: the XOR of the sub-blocks of window w (sub-blocks
    // 4w .. 4w + 3) selected by the bits of n. Single sub-blocks are used in
    // place; the 11 others of each window are built in the workspace.
    const uint8_t* combination[2][16];
    for (int x = 0; x < k; ++x) {
        const uint8_t* in = data[x];
        int slot = 0;
        for (int w = 0; w < 2; ++w) {
            combination[w][0] = nullptr;
            for (unsigned n = 1; n < 16; ++n) {
                const unsigned low = n & (0u - n);
                const unsigned rest = n ^ low;
                const uint8_t* single = in + size_t(4 * w + std::countr_zero(low)) * sub;
                if (rest == 0) {
                    combination[w][n] = single;
                } else {
                    uint8_t* built = workspace + size_t(slot++) * sub;
                    xorBlocks(built, combination[w][rest], single, sub);
                    combination[w][n] = built;
                }
            }
        }
        for (int r = 1; r < m; ++r) {
            uint8_t v = matrix[(r - 1) * stride + x];
            uint8_t* out = recovery1 + size_t(r - 1) * blockBytes;
            for (int i = 0; i < 8; ++i) {
                const unsigned low = v & 15u;
                const unsigned high = v >> 4;
                uint8_t* target = out + size_t(i) * sub;
                if (low != 0 && high != 0) {
                    xorTwoInto(target, combination[0][low], combination[1][high], sub);
                } else if (low != 0) {
                    xorBlocks(target, target, combination[0][low], sub);
                } else if (high != 0) {
                    xorBlocks(target, target, combination[1][high], sub);
                }
                v = gf.product[2][v];
            }
        }
    }
}

int erasureEncode(ErasureCodeContext& context, int k, int m, const uint8_t* const* data, uint8_t* recovery, int B) {
    if (B > context.capacity) return -1;
    if (k < 1 || m < 0 || B < 0) return -1;  // no block to start from, or nothing sensible to write
    const size_t blockBytes = size_t(B);
    if (k == 1) {
        for (int j = 0; j < m; ++j) std::memcpy(recovery + size_t(j) * blockBytes, data[0], blockBytes);
        return 0;
    }
    if (m < 1) return -1;

    xorBlocks(recovery, data[0], data[1], blockBytes);
    for (int x = 2; x < k; ++x) xorBlocks(recovery, recovery, data[x], blockBytes);
    if (m == 1) return 0;
    if (k + m > TRP::Erasure::kMaxBlocks || B % 8 != 0) return -1;

    const Gf256Tables& gf = initGf256Tables();
    const uint8_t* matrix;
    int stride;
    if (m <= 6) {
        matrix = TRP::Erasure::fixedMatrix(m);
        stride = 256 - m;
    } else {
        uint8_t* generated = context.workArea.get();
        if (context.matrixK != k || context.matrixM != m) {
            const uint8_t* y = TRP::Erasure::generatedColumns(m);
            for (int r = 1; r < m; ++r) {
                const uint8_t x = TRP::ErasureTables::kRowValues[r - 1];
                for (int column = 0; column < k; ++column) {
                    generated[(r - 1) * k + column] = gf.quotient[uint8_t(x ^ y[column])][y[column]];
                }
            }
            context.matrixK = k;
            context.matrixM = m;
        }
        matrix = generated;
        stride = k;
    }

    uint8_t* recovery1 = recovery + blockBytes;
    std::memset(recovery1, 0, size_t(m - 1) * blockBytes);
    const int S = B / 8;
    if (m <= 4) {
        multiplyDirect(gf, k, m, matrix, stride, data, recovery1, S);
    } else {
        multiplyBitMatrix(context, k, m, matrix, stride, data, recovery1, S);
    }
    return 0;
}
