// SPDX-License-Identifier: GPL-3.0-or-later
#include "codec/SymbolCoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/InstanceConfig.h"
#include "core/LogLimited.h"
#include "platform/Clock.h"

// Huffman-codes a block of signed integers behind a header of coarse counts. encodeSymbols has
// buildHuffmanTable tally the magnitudes in bands, write the scaled counts and hand them to
// buildHuffmanTree, so the codes follow from what the header carries; it then sends the symbols
// through writeSymbol and writeRun. SortedList supplies the entries that the tree merges. The node
// pool, counts, code table and writer are members that the next block overwrites, so one coder
// handles one block at a time.
bool SortedList::push(const Entry& entry) noexcept {
    if (size() >= kCapacity) return false;
    if (!popping_) {
        leaves_[leafCount_++] = entry;
        return true;
    }
    // The merged entries' storage is used from the front on; move what is
    // left back to the start when the end is reached.
    if (mergedTail_ == kCapacity) {
        std::copy(merged_.begin() + mergedHead_, merged_.end(), merged_.begin());
        mergedTail_ -= mergedHead_;
        mergedHead_ = 0;
    }
    // Inserts from the back. Sums of the lightest pairs normally come out in rising order, so the
    // new entry usually stays at the end and nothing shifts.
    uint32_t at = mergedTail_++;
    while (at > mergedHead_ && before(entry, merged_[at - 1])) {
        merged_[at] = merged_[at - 1];
        --at;
    }
    merged_[at] = entry;
    return true;
}

// Sorting waits until the first pop, so the leaves can be pushed in any order at no cost; later
// pushes go to the merged entries, and a pop compares just the two fronts. The list must not be
// empty: with both parts used up, this would still advance leafHead_.
SortedList::Entry SortedList::pop() noexcept {
    if (!popping_) {
        std::sort(leaves_.begin(), leaves_.begin() + leafCount_,
                  [](const Entry& a, const Entry& b) { return before(a, b); });
        popping_ = true;
    }
    const bool fromLeaves =
        mergedHead_ == mergedTail_ || (leafHead_ < leafCount_ && before(leaves_[leafHead_], merged_[mergedHead_]));
    return fromLeaves ? leaves_[leafHead_++] : merged_[mergedHead_++];
}

SymbolCoder::SymbolCoder(TessarelInstanceConfig* instanceConfig) noexcept
    : config(instanceConfig),
      escapeBits(0),
      escapeCount(0),
      bandCounts{},
      codeTable{},
      writer{},
      nodeCount(0),
      nodes{},
      sortedList{},
      magnitudeCounts{} {}

namespace {

// Negates as unsigned, so INT32_MIN gives 2147483648 instead of overflowing.
uint32_t magnitudeOf(int32_t x) noexcept {
    return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
}

}  // namespace

// Splits the magnitudes into bands that are one wide at first and then grow like Fibonacci
// numbers. At a rate of 320, singles is 3 and the widths run 1, 1, 1, 1, 2, 3, 5, 8. The last band
// can reach past kMagnitudeLimit, so the callers cut it off there.
uint32_t SymbolCoder::bandWidths(int32_t bitRate, std::array<uint32_t, kMaxBands + 1>& widths) noexcept {
    const int64_t rate = std::max<int64_t>(bitRate, 0);
    // Single magnitudes up to band T; the higher the rate, the further.
    const int64_t singles = std::max<int64_t>(rate / 64 - 2, 2);
    uint32_t before = 1;  // W(g - 1), W(-1) = 1
    uint32_t width = 1;   // W(0)
    uint32_t magnitude = 0;
    uint32_t count = 0;
    while (magnitude < kMagnitudeLimit) {
        widths[count] = width;
        magnitude += width;
        const uint32_t next = static_cast<int64_t>(count) < singles ? width : width + before;
        before = width;
        width = next;
        ++count;
    }
    widths[count] = width;
    return count;
}

HuffmanNode* SymbolCoder::newLeaf(int32_t symbol) noexcept {
    if (nodeCount >= kNodeCount) return nullptr;
    HuffmanNode* node = &nodes[nodeCount++];
    *node = HuffmanNode{nullptr, nullptr, symbol, 0, 0, 0};
    return node;
}

bool SymbolCoder::buildHuffmanTable(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity,
                                    int32_t bitRate, bool withRunEscape, uint32_t countBits) {
    std::fill(std::begin(magnitudeCounts), std::end(magnitudeCounts), 0u);
    escapeCount = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t m = magnitudeOf(symbols[i]);
        if (m < kMagnitudeLimit)
            ++magnitudeCounts[m];
        else
            ++escapeCount;
    }

    std::array<uint32_t, kMaxBands + 1> widths;
    const uint32_t bands = bandWidths(bitRate, widths);
    std::fill(std::begin(bandCounts), std::end(bandCounts), 0u);
    // Starts at 1 or more, so an empty block does not divide by zero below.
    uint32_t largest = std::max(escapeCount, 1u);
    for (uint32_t g = 0, m = 0; g < bands; m += widths[g], ++g) {
        const uint32_t end = std::min(m + widths[g], kMagnitudeLimit);
        uint32_t sum = 0;
        for (uint32_t v = m; v < end; ++v) sum += magnitudeCounts[v];
        bandCounts[g] = sum;
        largest = std::max(largest, sum);
    }

    // Counts to 1..2^k - 1, keeping zero as zero.
    const uint32_t scale = ((1u << (countBits + 10)) - 1025u) / largest;
    // With countBits 3 and a largest count of 100, scale is 7167 / 100 = 71: a count of 100 gives
    // 7100 / 1024 + 1 = 7, the top value in 3 bits, and a count of 1 gives 1, so a rare band does
    // not vanish.
    auto normalise = [scale](uint32_t c) {
        return c == 0 ? 0u : static_cast<uint32_t>(uint64_t{c} * scale / 1024) + 1u;
    };
    // Empty bands at the top are not written; band 0 is, even when empty, so usedBands - 1 cannot
    // go below 0.
    uint32_t usedBands = 1;
    for (uint32_t g = 0; g < bands; ++g) {
        bandCounts[g] = normalise(bandCounts[g]);
        if (bandCounts[g] != 0) usedBands = g + 1;
    }
    escapeCount = normalise(escapeCount);

    writer.reset(out, capacity);
    if (!writer.write(usedBands - 1, 8)) return false;
    for (uint32_t g = 0; g < usedBands; ++g)
        if (!writer.write(bandCounts[g], countBits)) return false;
    if (!writer.write(escapeCount, countBits)) return false;
    return buildHuffmanTree(usedBands, bitRate, withRunEscape);
}

// Leaves go in as escapes, run symbol, then magnitudes upwards, each with the next sequence
// number. Changing this order can change the codes, and so what a reader of the header must
// rebuild.
bool SymbolCoder::buildHuffmanTree(uint32_t bandCount, int32_t bitRate, bool withRunEscape) {
    sortedList.clear();
    nodeCount = 0;
    uint32_t sequence = 0;
    bool overflow = false;
    auto addLeaves = [&](int32_t symbol, uint32_t weight, bool pair) {
        if (overflow) return;
        const uint32_t adding = pair ? 2 : 1;
        HuffmanNode* first = sortedList.size() + adding <= SortedList::kCapacity ? newLeaf(symbol) : nullptr;
        HuffmanNode* second = first && pair ? newLeaf(-symbol) : nullptr;
        if (!first || (pair && !second)) {
            logLimited(config->logger(), listFull_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                       "SortedList exceeded capacity");
            overflow = true;
            return;
        }
        sortedList.push({weight, first, sequence++});
        if (pair) sortedList.push({weight, second, sequence++});
    };

    if (escapeCount > 0)
        addLeaves(kEscapeSymbol, static_cast<uint32_t>(std::max<int64_t>(int64_t{escapeCount} * 1024 - 512, 1)), true);
    if (withRunEscape) addLeaves(kRunSymbol, 1, false);

    std::array<uint32_t, kMaxBands + 1> widths;
    const uint32_t bands = bandWidths(bitRate, widths);
    bandCount = std::min(bandCount, bands);
    int64_t previousLevel = 0;
    uint32_t magnitude = 0;
    for (uint32_t g = 0; g < bandCount; ++g) {
        const int64_t width = widths[g];
        const int64_t c = bandCounts[g];
        if (c == 0) {
            magnitude += widths[g];
            previousLevel = 0;
            continue;
        }
        // The band's weight is spread over its magnitudes along a slope that
        // rises from the previous band's level and falls towards the next.
        const int64_t groupWeight = c * 1024 - 512;
        const int64_t level = groupWeight / width;
        const int64_t nextCount = g + 1 < bandCount ? bandCounts[g + 1] : 0;
        const int64_t nextLevel = nextCount == 0 ? 0 : (nextCount * 1024 - 512) / widths[g + 1];
        // Worked case: width 2 and c 7 give a groupWeight of 6656 and a level of 3328; with a
        // previous level of 6656 and a next level of 853, delta is 1237, start 4565 and end 2091.
        // The two magnitudes get 4565 and 3328 - 1237 = 2091. A level equal to either neighbour's
        // makes delta 0 and the band flat.
        const int64_t delta = std::min(std::abs(level - nextLevel), std::abs(previousLevel - level)) / 2;
        const int64_t start = std::clamp(previousLevel, level - delta, level + delta);
        const int64_t end = std::clamp(nextLevel, level - delta, level + delta);
        const int64_t half = width / 2;
        const int64_t slopeUp = (start - level) / std::max<int64_t>(half, 1);
        const int64_t slopeDown = (level - end) / std::max<int64_t>(width - half, 1);
        for (int64_t i = 0; i < width; ++i) {
            const int64_t m = magnitude + i;
            if (m >= kMagnitudeLimit) break;
            int64_t w;
            if (width == 1)
                w = groupWeight;
            else if (i < half)
                w = start - std::min(slopeUp * i, start);
            else
                w = level - std::min(slopeDown * i, level);
            // Zero has a single leaf where the other magnitudes have two, so it gets twice the
            // group weight: c of 7 gives 13312 instead of 6656.
            if (g == 0)
                addLeaves(0, static_cast<uint32_t>(std::max<int64_t>(c * 2048 - 1024, 1)), false);
            else
                addLeaves(static_cast<int32_t>(m), static_cast<uint32_t>(std::max<int64_t>(w, 1)), true);
        }
        previousLevel = level;
        magnitude += widths[g];
    }
    if (overflow) return false;

    // Merging the two lightest: the one taken first becomes the 0 branch.
    while (sortedList.size() >= 2) {
        const SortedList::Entry a = sortedList.pop();
        const SortedList::Entry b = sortedList.pop();
        if (nodeCount >= kNodeCount) return false;
        HuffmanNode* inner = &nodes[nodeCount++];
        *inner = HuffmanNode{a.node, b.node, 0, 0, 0, 0};
        const uint32_t weight = a.weight + b.weight;
        sortedList.push({weight == 0 ? 1u : weight, inner, sequence++});
    }

    // Adding kEscapeSymbol shifts negative symbols to valid indices. Symbols without a leaf keep
    // length 0, which the write functions test for.
    std::fill(std::begin(codeTable), std::end(codeTable), HuffmanCode{0, 0});
    if (sortedList.size() == 0) return true;
    HuffmanNode* root = sortedList.pop().node;
    if (!root->left) {
        // A lone leaf still needs one bit.
        root->code = 0;
        root->codeLength = 1;
        root->assigned = 1;
        codeTable[root->symbol + kEscapeSymbol] = HuffmanCode{0, 1};
    } else {
        auto store = [this](const HuffmanNode& leaf) {
            codeTable[leaf.symbol + kEscapeSymbol] = HuffmanCode{leaf.code, static_cast<uint32_t>(leaf.codeLength)};
        };
        assignHuffmanCodes(root, 0, 0, store);
    }
    return true;
}

// A magnitude without a code of its own is sent as an escape followed by the magnitude in
// escapeBits raw bits; the sign lies in which of the two escape codes is used.
bool SymbolCoder::writeSymbol(int32_t symbol) noexcept {
    const uint32_t m = magnitudeOf(symbol);
    if (m < kMagnitudeLimit) {
        const HuffmanCode& c = code(symbol);
        if (c.length > 0) return writer.write(c.code, c.length);
    }
    const HuffmanCode& escape = code(symbol > 0 ? kEscapeSymbol : -kEscapeSymbol);
    if (escape.length == 0 || escapeBits > BitWriter::kMaxWriteBits) return false;
    // Both parts are checked together, so a lack of room does not leave an escape without its
    // magnitude.
    if (!writer.fits(uint64_t{escape.length} + escapeBits)) return false;
    writer.write(escape.code, escape.length);
    writer.write(m, escapeBits);
    return true;
}

// Needs at least kMinRun zeros. For 14 zeros, run ends at 13 with position 2, so an escape is
// followed by the three bits 110 and the caller is left with one zero.
bool SymbolCoder::writeRun(uint32_t zeros, uint32_t& consumed) noexcept {
    // The longest run of the sequence 5, 8, 13, 21, ... that fits, and its position.
    uint32_t run = kMinRun;
    uint32_t next = 8;
    uint32_t position = 0;
    while (next <= zeros) {
        const uint32_t after = run + next;
        run = next;
        next = after;
        ++position;
    }
    consumed = run;
    const HuffmanCode& escape = code(kRunSymbol);
    const uint64_t zeroLength = code(0).length;
    // The escape wins when it is no longer than the zeros written singly: with a 10-bit escape and
    // 1-bit zeros, a run of 13 costs 10 + 3 = 13 bits either way and uses the escape.
    if (escape.length > 0 && (zeroLength == 0 || escape.length + position + 1 <= uint64_t{run} * zeroLength)) {
        if (!writer.write(escape.code, escape.length)) return false;
        // position one-bits, then a zero-bit.
        return writer.write((uint64_t{1} << (position + 1)) - 2, position + 1);
    }
    for (uint32_t i = 0; i < run; ++i)
        if (!writeSymbol(0)) return false;
    return true;
}

uint32_t SymbolCoder::fail() noexcept {
    if (logLimited(config->logger(), failures_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError, "Failed to encode symbol"))
        config->statusRing().postText(StatusError, "Bitstream error - decoding failed. Check the log for details");
    return 0;
}

uint32_t SymbolCoder::encodeSymbols(const int32_t* symbols, uint32_t count, uint8_t* out, uint32_t capacity,
                                    int32_t bitRate, int32_t streamFormat) {
    const uint32_t countBits = streamFormat < 3 ? 3 : 4;
    if (!buildHuffmanTable(symbols, count, out, capacity, bitRate, true, countBits)) return fail();
    uint32_t l = 0;
    while (l < count) {
        if (symbols[l] != 0) {
            if (!writeSymbol(symbols[l])) return fail();
            ++l;
            continue;
        }
        uint32_t zeros = 1;
        while (l + zeros < count && symbols[l + zeros] == 0) ++zeros;
        if (zeros < kMinRun) {
            if (!writeSymbol(0)) return fail();
            ++l;
            continue;
        }
        uint32_t consumed = 0;
        if (!writeRun(zeros, consumed)) return fail();
        // Zeros that the run left over are scanned again on the next pass, as a shorter run or as
        // single zeros.
        l += consumed;
    }
    const uint32_t length = writer.length();
    if (length > capacity)
        logLimited(config->logger(), overlong_, platform::MonotonicClock::system().nowNs(), TessarelLogger::LevelError,
                   "Huff resulted in too many bytes, {} / {}", length, capacity);
    return length;
}
