// SPDX-License-Identifier: GPL-3.0-or-later
// Test-only decoders of the two coded-stream formats of the payload. They
// rebuild each stream's Huffman code from its code description on their
// own, without the encoder's coder classes, so that a mistake shared by
// both sides cannot hide. They read nothing past the buffer they are given
// and report every malformed stream as an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <queue>
#include <string>
#include <vector>

namespace refdec {

enum class Error {
    None,
    BeforeFirstReset,    // no reset block seen yet
    UnknownFormat,       // a stream format outside 0..3
    FormatWithoutReset,  // another encoder kind without reset data
    TruncatedPayload,    // the fixed fields run past the payload
    StreamEndsEarly,     // a coded stream runs past the payload
    NoSuchCode,          // a bit sequence that matches no code
    BadDescription,      // a code description that no encoder writes
    RunPastEnd,          // a zero run longer than the symbols left
    IndexOutOfRange,     // an index beyond the level table
    NonZeroPadding,      // padding bits of a stream's last byte set
    TrailingBytes,       // bytes left after the last stream
    BadBlockSize,        // more samples per channel than a block holds
};

inline const char* describe(Error error) {
    switch (error) {
        case Error::None:
            return "no error";
        case Error::BeforeFirstReset:
            return "block before the first reset";
        case Error::UnknownFormat:
            return "unknown stream format";
        case Error::FormatWithoutReset:
            return "encoder kind changed without reset data";
        case Error::TruncatedPayload:
            return "payload too short for its fixed fields";
        case Error::StreamEndsEarly:
            return "coded stream ends early";
        case Error::NoSuchCode:
            return "bit sequence matches no code";
        case Error::BadDescription:
            return "malformed code description";
        case Error::RunPastEnd:
            return "zero run past the end of the stream's symbols";
        case Error::IndexOutOfRange:
            return "index beyond the level table";
        case Error::NonZeroPadding:
            return "non-zero padding bits";
        case Error::TrailingBytes:
            return "bytes after the last stream";
        case Error::BadBlockSize:
            return "more samples per channel than a block holds";
    }
    return "?";
}

// Most significant bit first.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool read(uint32_t bits, uint64_t& value) {
        if (bits > 64 || position_ + bits > 8 * size_) return false;
        value = 0;
        for (uint32_t i = 0; i < bits; ++i, ++position_)
            value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
        return true;
    }

    size_t bytesUsed() const { return (position_ + 7) / 8; }
    bool paddingIsZero() const {
        if (position_ % 8 == 0) return true;
        const uint8_t mask = static_cast<uint8_t>(0xFFu >> (position_ % 8));
        return (data_[position_ / 8] & mask) == 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A prefix code as a tree: left on 0, right on 1.
class CodeTree {
public:
    struct Node {
        int left = -1;
        int right = -1;
        int32_t symbol = 0;
        bool leaf() const { return left < 0 && right < 0; }
    };

    int addLeaf(int32_t symbol) {
        nodes_.push_back(Node{-1, -1, symbol});
        return int(nodes_.size()) - 1;
    }
    int addInner(int left, int right) {
        nodes_.push_back(Node{left, right, 0});
        return int(nodes_.size()) - 1;
    }
    void setRoot(int root) { root_ = root; }
    bool empty() const { return root_ < 0; }

    Error decode(BitReader& in, int32_t& symbol) const {
        if (root_ < 0) return Error::NoSuchCode;
        int node = root_;
        uint64_t bit;
        if (nodes_[node].leaf()) {
            // A lone leaf's code is the single bit 0.
            if (!in.read(1, bit)) return Error::StreamEndsEarly;
            if (bit != 0) return Error::NoSuchCode;
        }
        while (!nodes_[node].leaf()) {
            if (!in.read(1, bit)) return Error::StreamEndsEarly;
            node = bit ? nodes_[node].right : nodes_[node].left;
            if (node < 0) return Error::NoSuchCode;
        }
        symbol = nodes_[node].symbol;
        return Error::None;
    }

    // The code of a symbol as a bit string, empty when it has none.
    std::string codeOf(int32_t symbol) const {
        std::string path;
        if (root_ >= 0 && nodes_[root_].leaf()) return nodes_[root_].symbol == symbol ? "0" : "";
        return find(root_, symbol, path) ? path : "";
    }

private:
    bool find(int node, int32_t symbol, std::string& path) const {
        if (node < 0) return false;
        if (nodes_[node].leaf()) return nodes_[node].symbol == symbol;
        path.push_back('0');
        if (find(nodes_[node].left, symbol, path)) return true;
        path.back() = '1';
        if (find(nodes_[node].right, symbol, path)) return true;
        path.pop_back();
        return false;
    }

    std::vector<Node> nodes_;
    int root_ = -1;
};

// ---------------------------------------------------------------------------
// Streams of formats 1 to 3

struct Band {
    int32_t first;  // first magnitude
    int32_t width;
};

// Magnitudes 0..254 in bands: single magnitudes up to band T (T =
// max(rate / 64 - 2, 2), negative rates as 0), then Fibonacci-like widths.
inline std::vector<Band> symbolBands(int32_t bitRate) {
    const int64_t t = std::max<int64_t>(std::max<int64_t>(bitRate, 0) / 64 - 2, 2);
    std::vector<Band> bands;
    std::vector<int32_t> widths{1};
    int32_t first = 0;
    while (first <= 254) {
        const size_t g = bands.size();
        bands.push_back({first, widths[g]});
        first += widths[g];
        const int32_t before = g == 0 ? 1 : widths[g - 1];
        widths.push_back(int64_t(g) < t ? widths[g] : widths[g] + before);
    }
    bands.push_back({first, widths.back()});  // past the end; only its width is read
    return bands;
}

struct Leaf {
    int32_t symbol;
    uint32_t weight;
};

// Leaves in the order they get sequence numbers.
inline std::vector<Leaf> symbolLeaves(const std::vector<Band>& bands, const std::vector<uint32_t>& counts,
                                      uint32_t escapes) {
    std::vector<Leaf> leaves;
    if (escapes > 0) {
        const uint32_t w = uint32_t(std::max<int64_t>(int64_t(escapes) * 1024 - 512, 1));
        leaves.push_back({255, w});
        leaves.push_back({-255, w});
    }
    leaves.push_back({256, 1});
    int64_t before = 0;  // level of the previous band, 0 after an empty one
    for (size_t g = 0; g < counts.size(); ++g) {
        const int64_t width = bands[g].width;
        if (counts[g] == 0) {
            before = 0;
            continue;
        }
        const int64_t total = int64_t(counts[g]) * 1024 - 512;
        const int64_t level = total / width;
        const int64_t nextCount = g + 1 < counts.size() ? counts[g + 1] : 0;
        const int64_t after = nextCount ? (nextCount * 1024 - 512) / bands[g + 1].width : 0;
        const int64_t spread = std::min(std::llabs(level - after), std::llabs(before - level)) / 2;
        const int64_t rise = std::clamp(before, level - spread, level + spread);
        const int64_t fall = std::clamp(after, level - spread, level + spread);
        const int64_t half = width / 2;
        const int64_t up = (rise - level) / std::max<int64_t>(half, 1);
        const int64_t down = (level - fall) / std::max<int64_t>(width - half, 1);
        for (int64_t i = 0; i < width && bands[g].first + i < 255; ++i) {
            int64_t w = total;
            if (width > 1) w = i < half ? rise - std::min(up * i, rise) : level - std::min(down * i, level);
            const int32_t m = int32_t(bands[g].first + i);
            if (g == 0) {
                leaves.push_back({0, uint32_t(std::max<int64_t>(int64_t(counts[0]) * 2048 - 1024, 1))});
            } else {
                leaves.push_back({m, uint32_t(std::max<int64_t>(w, 1))});
                leaves.push_back({-m, uint32_t(std::max<int64_t>(w, 1))});
            }
        }
        before = level;
    }
    return leaves;
}

// Lightest first, ties to the older; the first taken goes left.
inline CodeTree symbolTree(const std::vector<Leaf>& leaves) {
    struct Item {
        uint64_t weight;
        uint32_t order;
        int node;
    };
    auto heavier = [](const Item& a, const Item& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.order > b.order;
    };
    std::priority_queue<Item, std::vector<Item>, decltype(heavier)> queue(heavier);
    CodeTree tree;
    uint32_t order = 0;
    for (const Leaf& leaf : leaves) queue.push({leaf.weight, order++, tree.addLeaf(leaf.symbol)});
    while (queue.size() > 1) {
        const Item a = queue.top();
        queue.pop();
        const Item b = queue.top();
        queue.pop();
        const uint64_t w = a.weight + b.weight;
        queue.push({w ? w : 1, order++, tree.addInner(a.node, b.node)});
    }
    if (!queue.empty()) tree.setRoot(queue.top().node);
    return tree;
}

struct SymbolDescription {
    std::vector<uint32_t> bandCounts;
    uint32_t escapes = 0;
};

inline Error readSymbolDescription(BitReader& in, int32_t bitRate, uint32_t countBits, SymbolDescription& d,
                                   std::vector<Band>& bands) {
    bands = symbolBands(bitRate);
    uint64_t value;
    if (!in.read(8, value)) return Error::StreamEndsEarly;
    const size_t used = size_t(value) + 1;
    if (used > bands.size() - 1) return Error::BadDescription;
    d.bandCounts.assign(used, 0);
    for (size_t g = 0; g < used; ++g) {
        if (!in.read(countBits, value)) return Error::StreamEndsEarly;
        d.bandCounts[g] = uint32_t(value);
    }
    if (!in.read(countBits, value)) return Error::StreamEndsEarly;
    d.escapes = uint32_t(value);
    return Error::None;
}

// Decodes count symbols of a format 1-3 stream at data; used is set to the
// stream's bytes.
inline Error decodeSymbolStream(const uint8_t* data, size_t size, uint32_t count, int32_t bitRate, uint32_t countBits,
                                uint32_t escapeBits, int32_t* out, size_t& used) {
    BitReader in(data, size);
    SymbolDescription description;
    std::vector<Band> bands;
    if (Error e = readSymbolDescription(in, bitRate, countBits, description, bands); e != Error::None) return e;
    const CodeTree tree = symbolTree(symbolLeaves(bands, description.bandCounts, description.escapes));
    uint32_t produced = 0;
    while (produced < count) {
        int32_t symbol;
        if (Error e = tree.decode(in, symbol); e != Error::None) return e;
        uint64_t value;
        if (symbol == 256) {
            // j one-bits and a zero-bit: the j-th run of 5, 8, 13, 21, ...
            uint64_t run = 5, next = 8;
            for (;;) {
                if (!in.read(1, value)) return Error::StreamEndsEarly;
                if (value == 0) break;
                const uint64_t sum = run + next;
                run = next;
                next = sum;
                if (run > count) return Error::RunPastEnd;
            }
            if (produced + run > count) return Error::RunPastEnd;
            std::fill_n(out + produced, run, 0);
            produced += uint32_t(run);
        } else if (symbol == 255 || symbol == -255) {
            if (!in.read(escapeBits, value)) return Error::StreamEndsEarly;
            out[produced++] = symbol > 0 ? int32_t(value) : -int32_t(value);
        } else {
            out[produced++] = symbol;
        }
    }
    if (!in.paddingIsZero()) return Error::NonZeroPadding;
    used = in.bytesUsed();
    return Error::None;
}

// ---------------------------------------------------------------------------
// Streams of format 0

// The list keeps ascending weights; a new entry goes after the equal ones.
inline CodeTree legacyTree(const std::vector<uint32_t>& histogram, int32_t turnover) {
    struct Entry {
        uint32_t weight;
        int node;
    };
    CodeTree tree;
    std::vector<Entry> list;
    auto insert = [&list](Entry e) {
        auto at = std::upper_bound(list.begin(), list.end(), e.weight,
                                   [](uint32_t w, const Entry& x) { return w < x.weight; });
        list.insert(at, e);
    };
    const int32_t size = int32_t(histogram.size());
    for (int32_t h = size; h <= turnover; ++h) {
        list.push_back({1, tree.addLeaf(h)});
        list.push_back({1, tree.addLeaf(-h)});
    }
    list.push_back({1, tree.addLeaf(turnover + 1)});
    list.push_back({1, tree.addLeaf(-(turnover + 1))});
    list.push_back({std::max<uint32_t>(2000 * histogram[0], 1), tree.addLeaf(0)});
    for (int32_t e = 1; e < size; ++e) {
        const uint32_t w = histogram[e] ? 1000 * histogram[e] : 1;
        insert({w, tree.addLeaf(e)});
        insert({w, tree.addLeaf(-e)});
    }
    while (list.size() > 1) {
        const Entry a = list[0];
        const Entry b = list[1];
        list.erase(list.begin(), list.begin() + 2);
        const uint32_t w = a.weight + b.weight;
        insert({w ? w : 1, tree.addInner(a.node, b.node)});
    }
    tree.setRoot(list[0].node);
    return tree;
}

// The most leaves a format 0 code can have.
inline constexpr int32_t kLegacyMaxLeaves = 512;

inline Error readLegacyHistogram(BitReader& in, int32_t turnover, std::vector<uint32_t>& histogram) {
    uint64_t value;
    if (!in.read(4, value)) return Error::StreamEndsEarly;
    const int64_t size = int64_t(value) + 1;
    if (size > 1 && size > int64_t(turnover) + 1) return Error::BadDescription;
    histogram.assign(size_t(size), 0);
    for (auto& c : histogram) {
        if (!in.read(4, value)) return Error::StreamEndsEarly;
        c = uint32_t(value);
    }
    return Error::None;
}

inline Error decodeLegacyStream(const uint8_t* data, size_t size, uint32_t count, int32_t turnover, uint32_t escapeBits,
                                int32_t* out, size_t& used) {
    if (turnover < 1 || int64_t(turnover) * 2 + 3 > kLegacyMaxLeaves) return Error::BadDescription;
    BitReader in(data, size);
    std::vector<uint32_t> histogram;
    if (Error e = readLegacyHistogram(in, turnover, histogram); e != Error::None) return e;
    const CodeTree tree = legacyTree(histogram, turnover);
    for (uint32_t i = 0; i < count; ++i) {
        int32_t symbol;
        if (Error e = tree.decode(in, symbol); e != Error::None) return e;
        if (symbol == turnover + 1 || symbol == -(turnover + 1)) {
            uint64_t value;
            if (!in.read(escapeBits, value)) return Error::StreamEndsEarly;
            symbol = symbol > 0 ? int32_t(value) : -int32_t(value);
        }
        out[i] = symbol;
    }
    if (!in.paddingIsZero()) return Error::NonZeroPadding;
    used = in.bytesUsed();
    return Error::None;
}

}  // namespace refdec
