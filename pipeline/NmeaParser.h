// SPDX-License-Identifier: GPL-3.0-or-later
// NMEA 0183 time sentences from a serial byte stream: a framer that checks
// each sentence's form and checksum byte by byte, keeping only its start, and
// a parser that takes the second of the day from GGA, RMC and ZDA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nmea {

constexpr size_t kMaxSentenceChars = 82;  // '$' to LF, the NMEA 0183 limit
constexpr size_t kKeptChars = 64;         // enough for the address, the time and the fix fields
constexpr int32_t kSecondsPerDay = 86400;

// What one byte did; a '$' inside a sentence both drops it and starts the next.
enum FrameEvent : unsigned {
    FrameNone = 0,
    FrameStart = 1,     // a '$': a sentence begins
    FrameComplete = 2,  // a sentence passed its checksum; see sentence()
    FrameDropped = 4,   // a sentence was malformed: checksum, length, bytes or no end
    FrameGarbage = 8,   // a line that does not start with '$'
};

class NmeaFramer {
public:
    unsigned push(char c) noexcept;
    // After FrameComplete: the sentence from '$' up to '*', cut at kKeptChars.
    std::string_view sentence() const noexcept { return {kept_, keptSize_}; }
    bool truncated() const noexcept { return truncated_; }
    void reset() noexcept { state_ = State::Idle; }

private:
    enum class State { Idle, Body, Checksum, End, Skip, Garbage };
    unsigned begin() noexcept;
    unsigned drop(char c) noexcept;

    State state_ = State::Idle;
    char kept_[kKeptChars];
    size_t keptSize_ = 0;
    bool truncated_ = false;
    size_t length_ = 0;  // characters from '$' on
    uint8_t sum_ = 0;
    uint8_t given_ = 0;
    int hexDigits_ = 0;
};

enum class TimeResult {
    Time,      // a valid time of one of the twelve accepted addresses
    Rejected,  // an accepted address without a usable time or fix
    Ignored,   // any other sentence
};

// sentence: as NmeaFramer::sentence() gives it. RMC needs status 'A', GGA a
// fix quality of 1 or more, ZDA only a time; the time is hhmmss with an empty
// or zero fraction.
TimeResult parseTimeSentence(std::string_view sentence, int32_t& secondOfDay) noexcept;

}  // namespace nmea
