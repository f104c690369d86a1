// SPDX-License-Identifier: GPL-3.0-or-later
// The erasure code of the redundancy groups: a systematic Cauchy Reed-Solomon
// code over GF(2^8) (polynomial 0x187) evaluated as XORs of bit-sliced
// sub-blocks. From k data blocks it makes m recovery blocks such that any k of
// the k + m blocks give back all data blocks. Recovery block 0 is the XOR of
// the data blocks; the others come from a fixed matrix for m = 2 to 6 and a
// generated one for m of 7 or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Process-wide field tables, built once and kept until the process ends, so
// that any number of groups can share them from any thread.
struct Gf256Tables {
    uint8_t product[256][256];   // product[a][b] = a x b
    uint8_t quotient[256][256];  // quotient[a][b] = b / a; division by 0 gives 0
};

// Builds the tables on first use (thread-safe) and returns them; later calls
// return the same tables and change nothing.
const Gf256Tables& initGf256Tables();

namespace TRP::Erasure {

// The most blocks a group may have, k + m; the build writes it into the pages'
// script, whose cost of error correction follows groupSendsRedundancy too.
constexpr int kMaxBlocks = 256;

// Whether a group of k data and m redundant blocks goes out with its
// redundancy: a larger group is refused and its data sent alone.
constexpr bool groupSendsRedundancy(int64_t k, int64_t m) noexcept { return k > 0 && m > 0 && k + m <= kMaxBlocks; }

// Element e(r, x) of the fixed matrix for m = 2 to 6: row r - 1 of m - 1 rows,
// stride 256 - m. nullptr for any other m.
const uint8_t* fixedMatrix(int m) noexcept;
// Column values Y_0 .. Y_(255 - m) of the generated matrix for m = 7 to 254,
// cheapest column first; nullptr for any other m.
const uint8_t* generatedColumns(int m) noexcept;
// The number of one bits in the bit matrices of column value y over the rows
// 1 to m - 1 of the generated matrix for m.
int columnWeight(int m, uint8_t y) noexcept;
// The number of one bits in the 8 x 8 bit matrix of e.
int bitMatrixOnes(uint8_t e) noexcept;

}  // namespace TRP::Erasure

// One per redundancy group: the work memory of the encoder, allocated once.
struct ErasureCodeContext {
    static constexpr int kDefaultCapacity = 4096;
    static constexpr size_t kWorkAreaSize = 587776;
    static constexpr int kCombinations = 22;  // 11 XOR combinations per 4-sub-block window

    // Throws std::bad_alloc when the memory cannot be had.
    explicit ErasureCodeContext(int capacity = kDefaultCapacity);

    std::unique_ptr<uint8_t[]> workArea;   // a generated matrix, (m - 1) x k bytes
    std::unique_ptr<uint8_t[]> workspace;  // the combinations of multiplyBitMatrix
    int capacity;                          // the largest block size accepted
    int workspaceSize;                     // kCombinations x capacity / 8

    // The (k, m) whose generated matrix workArea holds, so it is built once.
    int matrixK = 0;
    int matrixM = 0;
};

// Encodes k data blocks of B bytes into m recovery blocks at recovery + j x B.
// Returns 0, or -1 when refused: B above the capacity (nothing written), or,
// for k and m of 2 or more, k + m above 256 or B not a multiple of 8 (then
// only recovery block 0 is written). k = 1 copies the block into every
// recovery block. Allocates nothing.
int erasureEncode(ErasureCodeContext& context, int k, int m, const uint8_t* const* data, uint8_t* recovery, int B);

// Adds the products of matrix rows 1 to m - 1 (element (r, x) at
// (r - 1) x stride + x) into the zeroed recovery blocks 1 to m - 1, which
// start at recovery1 and follow each other every 8 x S bytes.
void multiplyBitMatrix(ErasureCodeContext& context, int k, int m, const uint8_t* matrix, int stride,
                       const uint8_t* const* data, uint8_t* recovery1, int S);

// out = a XOR b over n bytes; out may be a or b.
void xorBlocks(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) noexcept;
