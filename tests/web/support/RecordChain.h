// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the records of a widget-update reply back and checks their chain:
// kind, length, id, view, payload, the 9999 that closes each record, and the
// next record at length + 4 words. No test framework: the fuzz harness uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recordchain {

struct Record {
    uint16_t kind = 0;
    uint16_t length = 0;  // payload words + 1
    uint16_t id = 0;
    uint16_t view = 0;
    std::vector<uint16_t> payload;

    // The record as it stands in the reply, the closing 9999 included.
    std::vector<uint16_t> words() const {
        std::vector<uint16_t> all{kind, length, id, view};
        all.insert(all.end(), payload.begin(), payload.end());
        all.push_back(9999);
        return all;
    }
};

struct Chain {
    std::vector<Record> records;
    std::string error;  // empty when the chain is whole
    bool ok() const { return error.empty(); }
};

// Reads count words; stops at the first break and says where.
inline Chain read(const uint16_t* words, size_t count) {
    Chain chain;
    size_t at = 0;
    while (at < count) {
        if (count - at < 5) {
            chain.error = "record at word " + std::to_string(at) + " is cut short (" + std::to_string(count - at) +
                          " words left)";
            return chain;
        }
        Record record;
        record.kind = words[at];
        record.length = words[at + 1];
        record.id = words[at + 2];
        record.view = words[at + 3];
        if (record.length < 1) {
            chain.error = "record at word " + std::to_string(at) + " has length 0";
            return chain;
        }
        const size_t end = at + 3 + record.length;  // where its 9999 stands
        if (end >= count) {
            chain.error = "record at word " + std::to_string(at) + " (kind " + std::to_string(record.kind) +
                          ", length " + std::to_string(record.length) + ") runs past the reply's " +
                          std::to_string(count) + " words";
            return chain;
        }
        if (words[end] != 9999) {
            chain.error = "record at word " + std::to_string(at) + " (kind " + std::to_string(record.kind) +
                          ") is not closed by 9999 at word " + std::to_string(end) + " (found " +
                          std::to_string(words[end]) + ")";
            return chain;
        }
        record.payload.assign(words + at + 4, words + end);
        chain.records.push_back(std::move(record));
        at = end + 1;
    }
    return chain;
}

inline Chain read(const std::vector<uint16_t>& words) {
    return read(words.data(), words.size());
}

// A reply body as sent: little-endian words.
inline std::vector<uint16_t> wordsOf(const std::string& bytes) {
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint16_t(uint8_t(bytes[2 * i]) | (uint16_t(uint8_t(bytes[2 * i + 1])) << 8));
    return words;
}

}  // namespace recordchain
