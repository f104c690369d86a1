// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/LegacySymbolCoder.h"

#include <algorithm>
#include <initializer_list>

#include "core/InstanceConfig.h"
#include "core/LogLimited.h"
#include "platform/Clock.h"

namespace {

// Turns a block of signed indices into one bit stream, working out a fresh Huffman code for it.
// huffmanEncode first has writeHistogram count and scale the magnitudes, build the code from the
// scaled counts and write those counts; it then writes the symbols through the same writer. The
// build keeps its leaves and subtrees in a sorted ring, merges them into a tree over a fixed node
// pool and flattens the tree into codeTable. All of this lives in the object and is overwritten by
// the next block, so one instance codes one block at a time. The turnover point and escapeBits
// must be set before the first block.
constexpr const char* kBitstreamError = "Bitstream error - decoding failed. Check the log for details";

}  // namespace

LegacySymbolCoder::LegacySymbolCoder(TessarelInstanceConfig* instanceConfig) noexcept
    : config(instanceConfig),
      turnoverPoint(0),
      positiveEscape(0),
      negativeEscape(0),
      tableOffset(0),
      histogram{},
      root(nullptr),
      tableSize(static_cast<int32_t>(kTableSize)),
      codeTable{},
      nodes{},
      writer{},
      nodeCount(0),
      escapeBits(0),
      list_{} {}

// With point 16 the escapes are 17 and -17 and the offset is 17, so -17 lands in slot 0, 0 in slot
// 17 and 17 in slot 34. codeTable is not rebuilt here: codes looked up before the next build would
// be read at the wrong offset.
void LegacySymbolCoder::setTurnoverPoint(int32_t point) noexcept {
    turnoverPoint = point;
    positiveEscape = point + 1;
    negativeEscape = -(point + 1);
    tableOffset = point + 1;
}

// Adds at the back without comparing, so the caller must pass a weight no smaller than the last
// one in the list.
bool LegacySymbolCoder::append(HuffmanNode* node, uint32_t weight) noexcept {
    if (listSize_ >= kListCapacity) return false;
    list_[(listHead_ + listSize_) % kListCapacity] = {weight, node, 0};
    ++listSize_;
    return true;
}

bool LegacySymbolCoder::insert(HuffmanNode* node, uint32_t weight) noexcept {
    if (listSize_ >= kListCapacity) {
        logLimited(config->logger(), listFull_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError, "SortedList exceeded capacity");
        return false;
    }
    // Passing over equal weights puts a newcomer behind them, which fixes the order in which ties
    // merge and so the code itself.
    uint32_t position = 0;
    while (position < listSize_ && list_[(listHead_ + position) % kListCapacity].weight <= weight) ++position;
    for (uint32_t i = listSize_; i > position; --i)
        list_[(listHead_ + i) % kListCapacity] = list_[(listHead_ + i - 1) % kListCapacity];
    list_[(listHead_ + position) % kListCapacity] = {weight, node, 0};
    ++listSize_;
    return true;
}

// The list must not be empty: listSize_ is unsigned and would wrap.
LegacySymbolCoder::ListEntry LegacySymbolCoder::popFront() noexcept {
    const ListEntry entry = list_[listHead_];
    listHead_ = (listHead_ + 1) % kListCapacity;
    --listSize_;
    return entry;
}

HuffmanNode* LegacySymbolCoder::newNode(HuffmanNode* left, HuffmanNode* right, int32_t symbol) noexcept {
    if (nodeCount >= kTableSize) return nullptr;
    HuffmanNode* node = &nodes[nodeCount++];
    *node = HuffmanNode{left, right, symbol, 0, 0, 0};
    return node;
}

// A turnover point T gives 2T + 3 leaves and, with the inner nodes, 4T + 5 nodes: 35 and 69 for T
// = 16. Example with T = 1, size 1 and histogram[0] = 3: leaves 1, -1, 2, -2 weigh 1 and 0 weighs
// 6000. The pairs merge to 2 and 2, then to 4, then with the 0 leaf, so 0 gets one bit and the
// others three.
bool LegacySymbolCoder::buildCodeLengths(uint32_t histogramSize) {
    listSize_ = 0;
    listHead_ = 0;
    nodeCount = 0;
    root = nullptr;
    auto appendLeaf = [this](int32_t symbol, uint32_t weight) {
        // The list is checked first so that a full list does not use up a node.
        HuffmanNode* leaf = listSize_ < kListCapacity ? newNode(nullptr, nullptr, symbol) : nullptr;
        return leaf != nullptr && append(leaf, weight);
    };
    const int64_t size = histogramSize;
    // Magnitudes outside the histogram, up to the turnover point, weigh 1.
    for (int64_t h = size; h <= turnoverPoint; ++h)
        if (!appendLeaf(static_cast<int32_t>(h), 1) || !appendLeaf(static_cast<int32_t>(-h), 1)) return false;
    if (!appendLeaf(positiveEscape, 1) || !appendLeaf(negativeEscape, 1)) return false;
    // A count covers both signs of a magnitude, so each sign gets 1000 per count while 0, which
    // has one leaf, gets 2000. The floor of 1 keeps the list ascending after the appends above.
    if (!appendLeaf(0, std::max(static_cast<uint32_t>(2000 * histogram[0]), 1u))) return false;
    for (int64_t e = 1; e < size; ++e) {
        // writeHistogram never passes a size above turnoverPoint + 1; this catches other callers.
        if (e > turnoverPoint) {
            if (logLimited(config->logger(), turnover_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                           "Histogram size exceeded turnover point"))
                config->statusRing().postText(StatusError, kBitstreamError);
            return false;
        }
        uint32_t weight = static_cast<uint32_t>(1000 * histogram[e]);
        // A count that is zero or was scaled to zero still needs a leaf, since its symbol may
        // occur in the block.
        if (weight == 0) weight = 1;
        for (int32_t symbol : {static_cast<int32_t>(e), static_cast<int32_t>(-e)}) {
            HuffmanNode* leaf = newNode(nullptr, nullptr, symbol);
            if (!leaf || !insert(leaf, weight)) return false;
        }
    }
    // The two lightest merge, the first taken on the 0 branch.
    while (listSize_ >= 2) {
        const ListEntry a = popFront();
        const ListEntry b = popFront();
        HuffmanNode* inner = newNode(a.node, b.node, 0);
        const uint32_t weight = a.weight + b.weight;
        if (!inner || !insert(inner, weight == 0 ? 1u : weight)) return false;
    }
    // Clears slots left from a larger turnover point, so they read as length 0. A build that fails
    // earlier leaves the previous table in place; its codes must not be used.
    std::fill(std::begin(codeTable), std::end(codeTable), HuffmanCode{0, 0});
    // Exactly one entry is left, as the escapes and 0 always supply at least three leaves.
    root = popFront().node;
    auto store = [this](const HuffmanNode& leaf) {
        const int64_t slot = int64_t{leaf.symbol} + tableOffset;
        if (slot >= 0 && slot < tableSize)
            codeTable[slot] = HuffmanCode{leaf.code, static_cast<uint32_t>(leaf.codeLength)};
    };
    assignHuffmanCodes(root, 0, 0, store);
    return true;
}

HuffmanCode LegacySymbolCoder::code(int32_t symbol) const noexcept {
    // Summed in 64 bits, so no symbol can overflow the index before the range check.
    const int64_t slot = int64_t{symbol} + tableOffset;
    return slot >= 0 && slot < tableSize ? codeTable[slot] : HuffmanCode{0, 0};
}

LegacySymbolCoder::HistogramResult LegacySymbolCoder::writeHistogram(const int32_t* symbols, uint32_t count,
                                                                     uint8_t* out, uint32_t capacity) {
    std::fill(std::begin(histogram), std::end(histogram), uint64_t{0});
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t x = symbols[i];
        // Larger magnitudes are not counted at all; the bounds also keep the negation below from
        // overflowing.
        if (x > -static_cast<int32_t>(kHistogramSize) && x < static_cast<int32_t>(kHistogramSize))
            ++histogram[x < 0 ? -x : x];
    }
    const uint64_t largest = *std::max_element(std::begin(histogram), std::end(histogram));
    // Counts to at most 15: the largest becomes 14 or 15, small ones may vanish.
    if (largest * 1024 > 15360) {
        const uint64_t q = 15360 / largest;
        // Tries the next larger scale, as the division below rounds down anyway. For largest =
        // 100, q is 153 and 100 * 154 / 1024 is still 15, so 154 is used; a count of 7 then
        // becomes 1 and a count of 6 becomes 0.
        const uint64_t scale = largest * (q + 1) / 1024 <= 15 ? q + 1 : q;
        for (uint64_t& c : histogram) c = c * scale / 1024;
    }
    const int64_t span = std::min<int64_t>(int64_t{turnoverPoint} + 1, kHistogramSize);
    uint32_t size = 1;
    for (int64_t i = 1; i < span; ++i)
        if (histogram[i] != 0) size = static_cast<uint32_t>(i + 1);

    // Built from the scaled counts, the ones that are sent, so a receiver can derive the same
    // code. Nothing has been written to out yet if this fails.
    if (!buildCodeLengths(size)) return HistogramResult::NoCode;
    writer.reset(out, capacity);
    // size is 1 to 16, so size less one fits 4 bits.
    if (!writer.write(size - 1, 4)) return HistogramResult::NoRoom;
    for (uint32_t i = 0; i < size; ++i)
        if (!writer.write(histogram[i], 4)) return HistogramResult::NoRoom;
    return HistogramResult::Written;
}

uint32_t LegacySymbolCoder::refuse() noexcept {
    // The status message is posted only when the throttle lets the log line through; the block is
    // refused either way.
    if (logLimited(config->logger(), failures_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError, "Failed to encode symbol"))
        config->statusRing().postText(StatusError, kBitstreamError);
    return 0;
}

uint32_t LegacySymbolCoder::huffmanEncode(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity,
                                          Build build) {
    switch (writeHistogram(symbols, count, out, capacity)) {
        case HistogramResult::Written:
            break;
        case HistogramResult::NoCode:
            logLimited(config->logger(), noCode_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                       build == Build::Channel ? "Failed to write histogram, discarding data blok"
                                               : "Failed to write histogram, discarding data block");
            return 0;
        case HistogramResult::NoRoom:
            return refuse();
    }
    const HuffmanCode positive = code(positiveEscape);
    const HuffmanCode negative = code(negativeEscape);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t x = symbols[i];
        // Magnitudes from 16 up to the turnover point pass here too: they are missing from the
        // histogram but have leaves of weight 1.
        if (x > negativeEscape && x < positiveEscape) {
            const HuffmanCode c = code(x);
            if (!writer.write(c.code, c.length)) return refuse();
            continue;
        }
        // Checked as one write, so a refused escape leaves no half behind.
        const HuffmanCode& escape = x > 0 ? positive : negative;
        // The whole magnitude is sent, not its excess over the turnover point: with a point of 16,
        // -20 becomes the negative escape followed by 20. Unsigned negation also handles
        // INT32_MIN.
        const uint32_t magnitude = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
        if (escapeBits > BitWriter::kMaxWriteBits || !writer.fits(uint64_t{escape.length} + escapeBits))
            return refuse();
        writer.write(escape.code, escape.length);
        writer.write(magnitude, escapeBits);
    }
    const uint32_t length = writer.length();
    if (length > capacity)
        logLimited(config->logger(), overlong_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                   "Huff resulted in too many bytes, {} / {}", length, capacity);
    return length;
}
