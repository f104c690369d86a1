// SPDX-License-Identifier: GPL-3.0-or-later
// A receiver of the stream for tests: parses data and redundancy datagrams,
// removes protection with a known key (checking the check byte), places data
// datagrams in their groups by sample position and rebuilds lost ones from
// the redundancy datagrams, bit for bit as they were sent.
//
// It is written from the wire format alone and shares nothing with the
// sending code but the constant tables of the erasure code: its field
// arithmetic, matrices, padding and parsing are its own. Header-only, so that
// any test program can use it.
#pragma once

#include <crypto++/aes.h>
#include <crypto++/modes.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "transport/ErasureCodeTables.h"

namespace testreceiver {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- bit fields

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Reads `bits` bits most significant first; false past the end.
    bool read(int bits, uint32_t& value) {
        value = 0;
        for (int i = 0; i < bits; ++i) {
            if ((position_ >> 3) >= size_) return false;
            const uint32_t bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1u;
            value = (value << 1) | bit;
            ++position_;
        }
        return true;
    }
    size_t bytes() const { return (position_ + 7) / 8; }
    // Whether the bits after the last field, up to the byte boundary, are 0.
    bool paddingIsZero() const {
        for (size_t p = position_; p < bytes() * 8; ++p) {
            if ((data_[p >> 3] >> (7 - (p & 7))) & 1u) return false;
        }
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

struct DataHeader {
    uint8_t format = 0;
    bool reset = false;
    bool difference = false;
    bool encoderFlag = false;
    uint8_t trailerSize = 0;
    bool source = false;
    bool stampPresent = false;
    uint32_t stampCode = 0;
    uint32_t stampPosition = 0;
    bool peakPresent = false;
    uint32_t peakCode = 0;
    uint32_t samplePosition = 0;
    uint16_t sampleCount = 0;
    size_t headerBytes = 0;
};

inline bool isRedundancy(const uint8_t* data, size_t size) {
    return size >= 2 && (data[1] & 0x80) != 0;
}

// format 8 | marker 1 | reset 1 | difference 1 | encoder 1 | trailer 2 | source 1 |
// formats 1-3: stamp flag 1 [code 17, position 20] | format 3: peak flag 1 [code 11] |
// position 32 | count 16 | zero bits to the byte boundary.
inline std::optional<DataHeader> parseDataHeader(const uint8_t* data, size_t size) {
    BitReader in(data, size);
    DataHeader h;
    uint32_t v = 0;
    if (!in.read(8, v)) return std::nullopt;
    h.format = uint8_t(v);
    if (!in.read(1, v) || v != 0) return std::nullopt;  // a redundancy datagram
    in.read(1, v), h.reset = v;
    in.read(1, v), h.difference = v;
    in.read(1, v), h.encoderFlag = v;
    in.read(2, v), h.trailerSize = uint8_t(v);
    if (!in.read(1, v)) return std::nullopt;
    h.source = v;
    if (h.format >= 1) {
        if (!in.read(1, v)) return std::nullopt;
        h.stampPresent = v;
        if (h.stampPresent) {
            if (!in.read(17, h.stampCode) || !in.read(20, h.stampPosition)) return std::nullopt;
        }
    }
    if (h.format >= 3) {
        if (!in.read(1, v)) return std::nullopt;
        h.peakPresent = v;
        if (h.peakPresent && !in.read(11, h.peakCode)) return std::nullopt;
    }
    if (!in.read(32, h.samplePosition) || !in.read(16, v)) return std::nullopt;
    h.sampleCount = uint16_t(v);
    if (!in.paddingIsZero()) return std::nullopt;
    h.headerBytes = in.bytes();
    return h;
}

struct RedundancyHeader {
    uint8_t format = 0;
    uint32_t firstPosition = 0;
    uint16_t sampleCount = 0;
    uint8_t index = 0;
    uint8_t dataCount = 0;
    uint8_t redundancyCount = 0;
};
constexpr size_t kRedundancyHeaderBytes = 11;

// format 8 | marker 1 (1) | first position 32 | count 16 | index 8 | data count 8 |
// redundancy count 8 | 7 zero bits; the recovery block follows from byte 11.
inline std::optional<RedundancyHeader> parseRedundancyHeader(const uint8_t* data, size_t size) {
    if (size < kRedundancyHeaderBytes) return std::nullopt;
    BitReader in(data, size);
    RedundancyHeader h;
    uint32_t v = 0;
    in.read(8, v), h.format = uint8_t(v);
    in.read(1, v);
    if (v != 1) return std::nullopt;
    in.read(32, h.firstPosition);
    in.read(16, v), h.sampleCount = uint16_t(v);
    in.read(8, v), h.index = uint8_t(v);
    in.read(8, v), h.dataCount = uint8_t(v);
    in.read(8, v), h.redundancyCount = uint8_t(v);
    in.read(7, v);
    if (v != 0 || h.dataCount == 0 || h.index >= h.redundancyCount) return std::nullopt;
    return h;
}

// ---------------------------------------------------------------- protection

// CRC-8/SMBUS, bit by bit.
inline uint8_t crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

using Key = std::array<uint8_t, 16>;

// Undoes the protection: decrypts floor((L - 1) / 16) blocks from byte 1,
// checks byte 1 against the CRC-8 of bytes 2 .. L - 1 and removes it.
// nullopt when the check fails.
inline std::optional<Bytes> unprotect(const Key& key, const uint8_t* data, size_t size) {
    if (size < 2) return std::nullopt;
    Bytes out(data, data + size);
    const size_t blocks = (size - 1) / 16;
    if (blocks > 0) {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher;
        cipher.SetKey(key.data(), key.size());
        cipher.ProcessData(out.data() + 1, out.data() + 1, blocks * 16);
    }
    if (crc8(out.data() + 2, size - 2) != out[1]) return std::nullopt;
    out.erase(out.begin() + 1);
    return out;
}

// ---------------------------------------------------------------- the field

namespace gf {

// Polynomial product reduced by x^8 + x^7 + x^2 + x + 1.
inline uint8_t mul(uint8_t a, uint8_t b) {
    unsigned x = a, result = 0;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) result ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x187;
    }
    return uint8_t(result);
}

// a^254 = 1 / a (the group of non-zero elements has order 255).
inline uint8_t inverse(uint8_t a) {
    if (a == 0) throw std::domain_error("inverse of 0");
    uint8_t result = 1;
    for (int i = 0; i < 254; ++i) result = mul(result, a);
    return result;
}

inline uint8_t div(uint8_t b, uint8_t a) { return mul(b, inverse(a)); }

// One bits of the 8 x 8 bit matrix of e: rows e x 2^i.
inline int ones(uint8_t e) {
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        count += std::popcount(unsigned(e));
        e = mul(e, 2);
    }
    return count;
}

}  // namespace gf

// Row j (0 to m - 1) of the encoding matrix for k data blocks: row 0 all ones,
// the others from the fixed matrices (m = 2 to 6) or generated (m >= 7).
// With k = 1 every recovery block is a copy of the data block.
inline std::vector<Bytes> encodingMatrix(int k, int m) {
    namespace T = TRP::ErasureTables;
    std::vector<Bytes> rows(size_t(m), Bytes(size_t(k), 1));
    if (k == 1 || m < 2) return rows;
    if (m == 2) {
        std::copy(T::kFixedRowM2, T::kFixedRowM2 + k, rows[1].begin());
        return rows;
    }
    if (m <= 6) {
        const uint8_t *x = nullptr, *s = nullptr, *y = nullptr;
        switch (m) {
            case 3: x = T::kFixedRowValuesM3, s = T::kFixedRowFactorsM3, y = T::kFixedColumnsM3; break;
            case 4: x = T::kFixedRowValuesM4, s = T::kFixedRowFactorsM4, y = T::kFixedColumnsM4; break;
            case 5: x = T::kFixedRowValuesM5, s = T::kFixedRowFactorsM5, y = T::kFixedColumnsM5; break;
            default: x = T::kFixedRowValuesM6, s = T::kFixedRowFactorsM6, y = T::kFixedColumnsM6; break;
        }
        for (int r = 1; r < m; ++r) {
            for (int c = 0; c < k; ++c) rows[size_t(r)][size_t(c)] = gf::mul(s[r - 1], gf::div(y[c], uint8_t(x[r - 1] ^ y[c])));
        }
        return rows;
    }
    // Columns: 1, then every element but 0, 1 and X_0 .. X_(m-2), cheapest first.
    std::vector<std::pair<int, int>> candidates;  // (weight, value)
    for (int y = 2; y < 256; ++y) {
        if (std::find(T::kRowValues, T::kRowValues + (m - 1), uint8_t(y)) != T::kRowValues + (m - 1)) continue;
        int weight = 0;
        for (int r = 1; r < m; ++r) weight += gf::ones(gf::div(uint8_t(y), uint8_t(T::kRowValues[r - 1] ^ y)));
        candidates.emplace_back(weight, y);
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<uint8_t> columns{1};
    for (const auto& candidate : candidates) columns.push_back(uint8_t(candidate.second));
    for (int r = 1; r < m; ++r) {
        for (int c = 0; c < k; ++c) {
            const uint8_t y = columns[size_t(c)];
            rows[size_t(r)][size_t(c)] = gf::div(y, uint8_t(T::kRowValues[r - 1] ^ y));
        }
    }
    return rows;
}

// out += (bit matrix of e) x in over blocks of 8 sub-blocks: for every one bit
// j of e x 2^i, sub-block j of in goes into sub-block i of out.
inline void addProduct(uint8_t* out, const uint8_t* in, uint8_t e, size_t blockSize) {
    const size_t sub = blockSize / 8;
    uint8_t v = e;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            if ((v >> j) & 1) {
                for (size_t t = 0; t < sub; ++t) out[i * sub + t] ^= in[j * sub + t];
            }
        }
        v = gf::mul(v, 2);
    }
}

// Inverse of a square matrix over the field (Gauss-Jordan); throws when singular.
inline std::vector<Bytes> invert(std::vector<Bytes> a) {
    const size_t n = a.size();
    std::vector<Bytes> inv(n, Bytes(n, 0));
    for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        while (pivot < n && a[pivot][col] == 0) ++pivot;
        if (pivot == n) throw std::runtime_error("singular matrix");
        std::swap(a[pivot], a[col]);
        std::swap(inv[pivot], inv[col]);
        const uint8_t scale = gf::inverse(a[col][col]);
        for (size_t c = 0; c < n; ++c) {
            a[col][c] = gf::mul(a[col][c], scale);
            inv[col][c] = gf::mul(inv[col][c], scale);
        }
        for (size_t row = 0; row < n; ++row) {
            const uint8_t factor = a[row][col];
            if (row == col || factor == 0) continue;
            for (size_t c = 0; c < n; ++c) {
                a[row][c] ^= gf::mul(factor, a[col][c]);
                inv[row][c] ^= gf::mul(factor, inv[col][c]);
            }
        }
    }
    return inv;
}

// ---------------------------------------------------------------- padding

// The block a group encodes for a datagram: zeros up to c, the pad count
// (including the trailer) in the last t bytes, big-endian, and t in bits 0x0C
// of byte 1.
inline Bytes padToBlock(const Bytes& datagram, size_t c) {
    Bytes block(datagram);
    if (block.size() >= c) return block;
    const size_t pad = c - block.size();
    block.resize(c, 0);
    if (pad < 256) {
        block[1] |= 0x04;
        block[c - 1] = uint8_t(pad);
    } else {
        block[1] |= 0x08;
        block[c - 2] = uint8_t(pad >> 8);
        block[c - 1] = uint8_t(pad);
    }
    return block;
}

// The sent datagram back from a rebuilt block; nullopt for a bad trailer.
inline std::optional<Bytes> unpadBlock(Bytes block) {
    if (block.size() < 2) return std::nullopt;
    const int t = (block[1] >> 2) & 3;
    size_t pad = 0;
    if (t == 1) pad = block.back();
    if (t == 2) pad = size_t(block[block.size() - 2]) << 8 | block.back();
    if (t == 3 || (t != 0 && (pad < size_t(t) || pad > block.size() - 2))) return std::nullopt;
    block.resize(block.size() - pad);
    block[1] &= uint8_t(~0x0C);  // the sent datagram had trailer size 0
    return block;
}

// Index of a data datagram in a group: (position - first) mod 2^32 divided by
// the sample count, when that is a whole number below the data count.
inline std::optional<int> indexInGroup(uint32_t position, const RedundancyHeader& group) {
    if (group.sampleCount == 0) return std::nullopt;
    const uint32_t offset = position - group.firstPosition;
    if (offset % group.sampleCount != 0) return std::nullopt;
    const uint32_t index = offset / group.sampleCount;
    if (index >= group.dataCount) return std::nullopt;
    return int(index);
}

// ---------------------------------------------------------------- the receiver

class TestReceiver {
public:
    enum class Kind { Data, Redundancy, Rejected };

    TestReceiver() = default;
    explicit TestReceiver(const Key& key) : key_(key) {}

    // Takes one datagram as it came off the network.
    Kind receive(const uint8_t* data, size_t size) {
        Bytes plain;
        if (key_) {
            auto opened = unprotect(*key_, data, size);
            if (!opened) return reject();
            plain = std::move(*opened);
        } else {
            plain.assign(data, data + size);
        }
        if (isRedundancy(plain.data(), plain.size())) {
            auto header = parseRedundancyHeader(plain.data(), plain.size());
            if (!header || plain.size() <= kRedundancyHeaderBytes || (plain.size() - kRedundancyHeaderBytes) % 8 != 0)
                return reject();
            Group& group = groups_[{header->firstPosition, header->sampleCount, header->dataCount,
                                    header->redundancyCount}];
            group.header = *header;
            group.blockSize = plain.size() - kRedundancyHeaderBytes;
            group.recovery[header->index] = Bytes(plain.begin() + kRedundancyHeaderBytes, plain.end());
            return Kind::Redundancy;
        }
        auto header = parseDataHeader(plain.data(), plain.size());
        if (!header || header->trailerSize != 0) return reject();
        data_[header->samplePosition] = std::move(plain);
        return Kind::Data;
    }
    Kind receive(const Bytes& datagram) { return receive(datagram.data(), datagram.size()); }

    // Rebuilds what every group allows. Returns the number of datagrams rebuilt.
    int recover() {
        int rebuilt = 0;
        for (auto& [id, group] : groups_) rebuilt += recoverGroup(group);
        rebuilt_ += rebuilt;
        return rebuilt;
    }

    // Data datagrams by sample position, received or rebuilt.
    const std::map<uint32_t, Bytes>& dataDatagrams() const { return data_; }
    int rebuiltCount() const { return rebuilt_; }
    int rejectedCount() const { return rejected_; }
    int unrecoverableGroups() const { return unrecoverable_; }

private:
    struct Group {
        RedundancyHeader header;
        size_t blockSize = 0;
        std::map<int, Bytes> recovery;
        bool done = false;
    };
    using GroupId = std::tuple<uint32_t, uint16_t, uint8_t, uint8_t>;

    Kind reject() {
        ++rejected_;
        return Kind::Rejected;
    }

    int recoverGroup(Group& group) {
        if (group.done) return 0;
        const int k = group.header.dataCount;
        const int m = group.header.redundancyCount;
        std::map<int, const Bytes*> present;  // data index -> datagram
        for (const auto& [position, datagram] : data_) {
            if (auto index = indexInGroup(position, group.header)) present[*index] = &datagram;
        }
        if (int(present.size()) == k) {
            group.done = true;
            return 0;
        }
        if (int(present.size() + group.recovery.size()) < k) {
            ++unrecoverable_;
            return 0;
        }

        // The k surviving rows of the stacked matrix (identity, then the
        // encoding matrix) and their blocks.
        const auto matrix = encodingMatrix(k, m);
        std::vector<Bytes> rows;
        std::vector<Bytes> blocks;
        for (const auto& [index, datagram] : present) {
            Bytes row(size_t(k), 0);
            row[size_t(index)] = 1;
            rows.push_back(row);
            blocks.push_back(padToBlock(*datagram, group.blockSize));
        }
        for (const auto& [index, block] : group.recovery) {
            if (int(rows.size()) == k) break;
            rows.push_back(matrix[size_t(index)]);
            blocks.push_back(block);
        }
        const auto inverse = invert(rows);

        int rebuilt = 0;
        for (int x = 0; x < k; ++x) {
            if (present.count(x)) continue;
            Bytes block(group.blockSize, 0);
            for (int i = 0; i < k; ++i) addProduct(block.data(), blocks[size_t(i)].data(), inverse[size_t(x)][size_t(i)], group.blockSize);
            auto datagram = unpadBlock(std::move(block));
            if (!datagram) continue;
            const uint32_t position = group.header.firstPosition + uint32_t(x) * group.header.sampleCount;
            data_[position] = std::move(*datagram);
            ++rebuilt;
        }
        group.done = true;
        return rebuilt;
    }

    std::optional<Key> key_;
    std::map<uint32_t, Bytes> data_;
    std::map<GroupId, Group> groups_;
    int rebuilt_ = 0;
    int rejected_ = 0;
    int unrecoverable_ = 0;
};

}  // namespace testreceiver
