// SPDX-License-Identifier: GPL-3.0-or-later
// Entropy coder of stream formats 1 to 3. Every call codes one array of
// quantiser indices as one stream: a code description (a magnitude
// histogram in bands of growing width, normalised to a few bits per band),
// then the symbols with a Huffman code built from that description alone.
// Magnitudes of 255 and more are escaped and written in escapeBits bits;
// runs of five or more zeros take an escape and a short run code.
//
// Receivers rebuild the code from the description, so every count, width,
// weight, order and tie-break below is wire format.
#pragma once

#include <array>
#include <cstdint>

#include "codec/BitWriter.h"
#include "core/LogThrottle.h"

class TessarelInstanceConfig;

struct HuffmanNode {
    HuffmanNode* left;  // null for a leaf
    HuffmanNode* right;
    int32_t symbol;  // 0 for an inner node
    uint64_t code;   // leaves, after the code assignment
    uint64_t codeLength;
    uint8_t assigned;
};

struct HuffmanCode {
    uint64_t code;
    uint32_t length;  // 0: the symbol has no code
};

// Gives every leaf below node its code (0 branch left) and hands the leaf to
// store, which enters it in the coder's table.
template <typename Store>
void assignHuffmanCodes(HuffmanNode* node, uint64_t code, uint64_t length, Store& store) noexcept {
    if (node->left) {
        assignHuffmanCodes(node->left, code << 1, length + 1, store);
        assignHuffmanCodes(node->right, (code << 1) | 1u, length + 1, store);
        return;
    }
    node->code = code;
    node->codeLength = length;
    node->assigned = 1;
    store(*node);
}

// Priority queue of the tree build, in fixed storage: its top is the
// smallest weight and, among equal weights, the smallest sequence number.
// Sequence numbers are unique within a build, so the order is total and
// every correct priority queue pops the same entries in the same order.
// This one is made for the build: the leaves are pushed first and sorted
// once; the merged entries that follow come with non-decreasing weights and
// rising sequence numbers, so they queue in order behind each other. An
// entry pushed out of that order is still placed where it belongs.
class SortedList {
public:
    static constexpr uint32_t kCapacity = 1024;
    struct Entry {
        uint32_t weight;
        HuffmanNode* node;
        uint32_t sequence;
    };

    void clear() noexcept {
        leafCount_ = leafHead_ = mergedHead_ = mergedTail_ = 0;
        popping_ = false;
    }
    uint32_t size() const noexcept { return (leafCount_ - leafHead_) + (mergedTail_ - mergedHead_); }
    // false, leaving the list as it was, when it is full.
    bool push(const Entry& entry) noexcept;
    // The top entry, removed. Only on a list that is not empty.
    Entry pop() noexcept;

private:
    // a comes before b.
    static bool before(const Entry& a, const Entry& b) noexcept {
        return a.weight != b.weight ? a.weight < b.weight : a.sequence < b.sequence;
    }

    std::array<Entry, kCapacity> leaves_{};
    std::array<Entry, kCapacity> merged_{};
    uint32_t leafCount_ = 0;
    uint32_t leafHead_ = 0;
    uint32_t mergedHead_ = 0;
    uint32_t mergedTail_ = 0;
    bool popping_ = false;
};

class SymbolCoder {
public:
    static constexpr uint32_t kMagnitudeLimit = 255;  // from here on magnitudes are escaped
    static constexpr uint32_t kMaxBands = 255;
    static constexpr int32_t kEscapeSymbol = 255;  // +255 and -255
    static constexpr int32_t kRunSymbol = 256;     // zero-run escape
    static constexpr uint32_t kTableSize = 512;    // symbols -255..256
    static constexpr uint32_t kNodeCount = 1025;
    static constexpr uint32_t kMinRun = 5;

    explicit SymbolCoder(TessarelInstanceConfig* config) noexcept;
    SymbolCoder(const SymbolCoder&) = delete;
    SymbolCoder& operator=(const SymbolCoder&) = delete;

    // Codes count symbols into out (room for capacity bytes). Returns the
    // stream's length in bytes, or 0 when it does not fit: then "Failed to
    // encode symbol" is logged and a status message posted.
    uint32_t encodeSymbols(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity, int32_t bitRate,
                           int32_t streamFormat);

    // Counts, normalises and writes the code description at the start of
    // out (starting the stream), then builds the code table. countBits is 3
    // or 4. false when the description does not fit or no code was built.
    bool buildHuffmanTable(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity, int32_t bitRate,
                           bool withRunEscape, uint32_t countBits);

    // The leaves of bands 0..bandCount-1 (normalised bandCounts and
    // escapeCount), the tree, and codeTable. false when the list overflowed.
    bool buildHuffmanTree(uint32_t bandCount, int32_t bitRate, bool withRunEscape);

    // Paths of the tree from node on: left 0, right 1, the first branch the
    // most significant bit.

    // Its code, or an escape code and the magnitude in escapeBits bits.
    // false, writing nothing, when it does not fit.
    bool writeSymbol(int32_t symbol) noexcept;

    // Band widths at a bit rate in kbit/s: 1 for the first few bands (more
    // at higher rates), then each the sum of the two before. Fills widths
    // up to the band that holds magnitude 254 and returns the band count.
    static uint32_t bandWidths(int32_t bitRate, std::array<uint32_t, kMaxBands + 1>& widths) noexcept;

    const HuffmanCode& code(int32_t symbol) const noexcept { return codeTable[symbol + kEscapeSymbol]; }

    TessarelInstanceConfig* config;
    uint32_t escapeBits;   // width of an escaped magnitude; set at every reset
    uint32_t escapeCount;  // symbols of magnitude 255 or more, then normalised
    uint32_t bandCounts[kMaxBands];
    HuffmanCode codeTable[kTableSize];  // symbol s at s + 255
    BitWriter writer;
    uint32_t nodeCount;
    HuffmanNode nodes[kNodeCount];
    SortedList sortedList;
    uint32_t magnitudeCounts[kMagnitudeLimit];

private:
    HuffmanNode* newLeaf(int32_t symbol) noexcept;
    bool writeRun(uint32_t zeros, uint32_t& consumed) noexcept;
    uint32_t fail() noexcept;

    // Each failure line can repeat per block.
    LogThrottle listFull_;
    LogThrottle failures_;
    LogThrottle overlong_;
};
