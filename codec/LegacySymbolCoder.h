// SPDX-License-Identifier: GPL-3.0-or-later
// Entropy coder of stream format 0. A stream is a 16-entry magnitude
// histogram (size less one in 4 bits, then 4-bit counts), then the symbols
// with a Huffman code built from it: every magnitude up to the turnover
// point has a code of its own, larger ones are escaped and written in
// escapeBits bits. The turnover point follows the bit rate (16 or 32 at the
// rates this format is offered at) and is set at every reset.
//
// Receivers rebuild the code from the histogram: the leaf order, weights and
// tie-breaks below are wire format.
#pragma once

#include <cstdint>

#include "codec/BitWriter.h"
#include "codec/SymbolCoder.h"
#include "core/LogThrottle.h"

class TessarelInstanceConfig;

class LegacySymbolCoder {
public:
    static constexpr uint32_t kHistogramSize = 16;
    static constexpr uint32_t kTableSize = 724;
    static constexpr uint32_t kListCapacity = 512;

    // The same coding for both; only the failure text differs.
    enum class Build { Channel, Quadrature };

    explicit LegacySymbolCoder(TessarelInstanceConfig* config) noexcept;
    LegacySymbolCoder(const LegacySymbolCoder&) = delete;
    LegacySymbolCoder& operator=(const LegacySymbolCoder&) = delete;

    // The turnover point and what follows from it: both escapes and the
    // table offset.
    void setTurnoverPoint(int32_t point) noexcept;

    // Codes count symbols into out (room for capacity bytes). Returns the
    // stream's length in bytes, or 0: when no code can be built ("Failed to
    // write histogram, ...") or the stream does not fit ("Failed to encode
    // symbol" and a status message).
    uint32_t huffmanEncode(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity,
                           Build build = Build::Channel);

    enum class HistogramResult { Written, NoCode, NoRoom };
    // Counts and normalises the histogram, builds the code, then starts the
    // stream at out with the code description.
    HistogramResult writeHistogram(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity);

    // The leaves for a histogram of histogramSize entries, the tree and the
    // code table. false when the list overflows or the histogram reaches
    // past the turnover point.
    bool buildCodeLengths(uint32_t histogramSize);

    // The code of a symbol strictly between the escapes (length 0 for none).
    HuffmanCode code(int32_t symbol) const noexcept;

    TessarelInstanceConfig* config;
    int32_t turnoverPoint;   // largest magnitude with a code of its own
    int32_t positiveEscape;  // turnoverPoint + 1
    int32_t negativeEscape;  // -(turnoverPoint + 1)
    int32_t tableOffset;     // the code of s is at s + tableOffset
    uint64_t histogram[kHistogramSize];
    HuffmanNode* root;
    int32_t tableSize;
    HuffmanCode codeTable[kTableSize];
    HuffmanNode nodes[kTableSize];
    BitWriter writer;
    uint32_t nodeCount;
    uint32_t escapeBits;  // width of an escaped magnitude; set at every reset

private:
    // Ascending weights in a ring; an insert goes after the equal weights.
    struct ListEntry {
        uint32_t weight;
        HuffmanNode* node;
        uint32_t zero;
    };
    // Each failure line can repeat per block.
    LogThrottle listFull_;
    LogThrottle turnover_;
    LogThrottle failures_;
    LogThrottle noCode_;
    LogThrottle overlong_;

    bool append(HuffmanNode* node, uint32_t weight) noexcept;
    bool insert(HuffmanNode* node, uint32_t weight) noexcept;
    ListEntry popFront() noexcept;
    HuffmanNode* newNode(HuffmanNode* left, HuffmanNode* right, int32_t symbol) noexcept;
    uint32_t refuse() noexcept;

    ListEntry list_[kListCapacity];
    uint32_t listSize_ = 0;
    uint32_t listHead_ = 0;
};
