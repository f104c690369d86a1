// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/NmeaParser.h"

#include "core/HexDigit.h"

namespace nmea {

namespace {

// Turns serial bytes into checksum-tested sentences, and those into a second of the day. The
// framer is a state machine fed one byte at a time: a '$' restarts it from any state except Idle's
// equal, a plain start, and a bad byte sends it skipping to the next '$' or line end. When push
// reports FrameComplete, the kept text has to be parsed before the next '$' is pushed, because
// that overwrites it. The parser holds no state and reads the kept text through views without
// copying.
bool isLineEnd(char c) noexcept { return c == '\r' || c == '\n'; }
bool isPrintable(char c) noexcept { return c >= 0x20 && c <= 0x7e; }

// Characters from '$' to the last checksum digit that still leave room for CR LF.
constexpr size_t kMaxBodyChars = kMaxSentenceChars - 2;

}  // namespace

// Resets every per-sentence field, as a '$' can arrive with the previous sentence half read. The
// '$' counts towards the length but not the checksum, so length_ starts at 1 and sum_ at 0.
unsigned NmeaFramer::begin() noexcept {
    state_ = State::Body;
    kept_[0] = '$';
    keptSize_ = 1;
    truncated_ = false;
    length_ = 1;
    sum_ = 0;
    given_ = 0;
    hexDigits_ = 0;
    return FrameStart;
}

// The sentence in progress is bad; c decides what comes next.
unsigned NmeaFramer::drop(char c) noexcept {
    // The offending '$' is itself a good start, so both events go out together and the new
    // sentence is not lost.
    if (c == '$') return FrameDropped | begin();
    // A line end has already closed the bad sentence. After any other byte the rest of the line is
    // skipped silently, so one bad sentence is not also reported as garbage.
    state_ = isLineEnd(c) ? State::Idle : State::Skip;
    return FrameDropped;
}

unsigned NmeaFramer::push(char c) noexcept {
    switch (state_) {
        case State::Idle:
            if (c == '$') return begin();
            if (isLineEnd(c)) return FrameNone;
            state_ = State::Garbage;
            return FrameGarbage;
        case State::Skip:
        case State::Garbage:
            if (c == '$') return begin();
            if (isLineEnd(c)) state_ = State::Idle;
            return FrameNone;
        case State::Body:
            if (c == '*') {
                // The '*' is counted too: '$', body, '*' and both digits may together reach 80
                // characters.
                if (++length_ > kMaxBodyChars) return drop(c);
                state_ = State::Checksum;
                return FrameNone;
            }
            if (c == '$' || isLineEnd(c) || !isPrintable(c)) return drop(c);
            if (++length_ > kMaxBodyChars) return drop(c);
            // The checksum is the XOR of the characters between '$' and '*', so it must also take
            // those that no longer fit in kept_.
            sum_ ^= uint8_t(c);
            if (keptSize_ < kKeptChars) {
                kept_[keptSize_++] = c;
            } else {
                truncated_ = true;
            }
            return FrameNone;
        case State::Checksum: {
            const int value = hexDigitValue(c);
            if (value < 0 || ++length_ > kMaxBodyChars) return drop(c);
            // The high digit comes first: '4' then '7' gives 0x04, then 0x47.
            given_ = uint8_t(given_ << 4 | value);
            if (++hexDigits_ == 2) state_ = State::End;
            return FrameNone;
        }
        case State::End:
            // A sentence counts only once its line ends, so a third character after the '*' drops
            // it. With CR LF the CR completes it and the LF is passed over in Idle.
            if (!isLineEnd(c)) return drop(c);
            state_ = State::Idle;
            return given_ == sum_ ? FrameComplete : FrameDropped;
    }
    return FrameNone;
}

namespace {

// Field n (0 = the address) of a comma-separated sentence; false when the
// kept text ends before it.
bool field(std::string_view sentence, int n, std::string_view& out) noexcept {
    size_t start = 1;  // after '$'
    for (int i = 0; i < n; ++i) {
        const size_t comma = sentence.find(',', start);
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
    const size_t end = sentence.find(',', start);
    if (end == std::string_view::npos) {
        // out is still filled with the unfinished text, which lets a caller that ignores the
        // result use a last field. With too few commas, out stays untouched.
        out = sentence.substr(start);
        return false;  // may be cut; only complete fields count
    }
    out = sentence.substr(start, end - start);
    return true;
}

// Reads two characters without a bounds check; the caller ensures that at + 1 lies inside text.
bool digits(std::string_view text, size_t at, int& value) noexcept {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    value = (a - '0') * 10 + (b - '0');
    return true;
}

bool parseTime(std::string_view time, int32_t& secondOfDay) noexcept {
    if (time.size() < 6) return false;
    int hh = 0, mm = 0, ss = 0;
    if (!digits(time, 0, hh) || !digits(time, 2, mm) || !digits(time, 4, ss)) return false;
    // A leap second, sent as 60, is rejected here, so results stay within 0 to 86399.
    if (hh > 23 || mm > 59 || ss > 59) return false;
    if (time.size() > 6) {
        // One report a second: the fraction may only be empty or zero.
        if (time[6] != '.') return false;
        // "123519." and "123519.00" pass, "123519.50" does not.
        for (size_t i = 7; i < time.size(); ++i)
            if (time[i] != '0') return false;
    }
    // 123519 gives 12 * 3600 + 35 * 60 + 19 = 45319.
    secondOfDay = hh * 3600 + mm * 60 + ss;
    return true;
}

}  // namespace

TimeResult parseTimeSentence(std::string_view sentence, int32_t& secondOfDay) noexcept {
    if (sentence.size() < 7 || sentence[0] != '$' || sentence[6] != ',') return TimeResult::Ignored;
    const std::string_view talker = sentence.substr(1, 2);
    const std::string_view type = sentence.substr(3, 3);
    if (talker != "GN" && talker != "GP" && talker != "GL" && talker != "GA") return TimeResult::Ignored;
    if (type != "GGA" && type != "RMC" && type != "ZDA") return TimeResult::Ignored;

    std::string_view time;
    field(sentence, 1, time);  // always within the kept start
    if (type == "RMC") {
        std::string_view status;
        field(sentence, 2, status);  // one character: whole even where the kept text ends
        if (status != "A") return TimeResult::Rejected;
    } else if (type == "GGA") {
        std::string_view quality;
        // The quality must be closed by a comma within the kept text; a cut field could otherwise
        // pass for a whole one.
        if (!field(sentence, 6, quality) || quality.empty()) return TimeResult::Rejected;
        for (char c : quality)
            if (c < '0' || c > '9') return TimeResult::Rejected;
        if (quality.find_first_not_of('0') == std::string_view::npos) return TimeResult::Rejected;
    }
    int32_t second = 0;
    if (!parseTime(time, second)) return TimeResult::Rejected;
    secondOfDay = second;
    return TimeResult::Time;
}

}  // namespace nmea
