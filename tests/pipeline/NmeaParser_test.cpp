// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipeline/NmeaParser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/pipeline/NmeaBurstWriter.h"

using namespace pipelinetest;

namespace {

// Drives raw bytes through the NMEA framer and the time parser and compares what comes out with a
// table. run() pushes the bytes one at a time into a fresh framer, hands each completed sentence
// to the parser and folds the events into one Result. cases() builds good sentences, sentences
// without a usable time, damaged ones and plain noise, largely with the burst writer's helpers.
// The table test runs each case alone and again with a good sentence behind it, to show that the
// framer recovers.
enum class Outcome { Time, Rejected, Ignored, Dropped, Garbage, Nothing };

struct Result {
    Outcome outcome = Outcome::Nothing;
    // Stays -1 until a time is read, and keeps the last time read when a later sentence is
    // rejected or dropped.
    int32_t second = -1;
    int starts = 0;
    int bad = 0;  // dropped sentences and garbage lines
};

// Everything the bytes produce; the outcome is that of the last event.
Result run(const std::string& bytes) {
    nmea::NmeaFramer framer;
    Result r;
    for (char c : bytes) {
        // The events are bits and are tested independently, so a byte that both ends a broken
        // sentence and starts a new one is counted under both.
        const unsigned e = framer.push(c);
        if (e & nmea::FrameStart) r.starts++;
        if (e & nmea::FrameDropped) r.outcome = Outcome::Dropped, r.bad++;
        if (e & nmea::FrameGarbage) r.outcome = Outcome::Garbage, r.bad++;
        if (e & nmea::FrameComplete) {
            int32_t s = -1;
            switch (nmea::parseTimeSentence(framer.sentence(), s)) {
                case nmea::TimeResult::Time: r.outcome = Outcome::Time, r.second = s; break;
                case nmea::TimeResult::Rejected: r.outcome = Outcome::Rejected; break;
                case nmea::TimeResult::Ignored: r.outcome = Outcome::Ignored; break;
            }
        }
    }
    return r;
}

struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    int32_t second = -1;
    int bad = 0;
};

// Changes only what follows the '*', because altering the case of the body would alter its
// checksum. Without a '*' the loop does not run.
std::string lowerChecksum(std::string s) {
    for (size_t i = s.find('*'); i < s.size(); ++i) s[i] = char(std::tolower(s[i]));
    return s;
}

std::vector<Case> cases() {
    // 43200 + 2040 + 56 = 45296, which hhmmss() writes as 123456.00.
    const int32_t t = 12 * 3600 + 34 * 60 + 56;
    const std::string time = hhmmss(t);
    std::vector<Case> c;
    for (const char* talker : {"GN", "GP", "GL", "GA"}) {
        c.push_back({"gga", gga(talker, time), Outcome::Time, t});
        c.push_back({"rmc", rmc(talker, time), Outcome::Time, t});
        c.push_back({"zda", zda(talker, time), Outcome::Time, t});
    }
    // The padded coordinates push the fix digit past the characters the framer keeps, so even a
    // valid fix of 1 cannot be seen and the sentence must be rejected.
    const std::string longFix = "GPGGA," + time + ",4807.0380000000000000,N,01131.0000000000000000,E,";
    // The length limit counts the whole line. '$', "GPZDA,", nine time characters, a comma, '*',
    // two digits and CR LF make 22, so 82 - 22 = 60 zeros reach exactly 82 characters, and one
    // more is dropped. Rejected and ignored sentences are well framed and leave the bad count at
    // 0; dropped ones and garbage raise it to 1.
    c.insert(c.end(), {
        {"whole seconds", zda("GP", hhmmss(t, "")), Outcome::Time, t},
        {"three zero decimals", zda("GP", hhmmss(t, ".000")), Outcome::Time, t},
        {"last second of the day", zda("GP", hhmmss(86399)), Outcome::Time, 86399},
        {"midnight", zda("GP", hhmmss(0)), Outcome::Time, 0},
        {"lower-case checksum", lowerChecksum(checksummed("GPRMC," + time + ",A,,,,,,,,,,")), Outcome::Time, t},
        {"LF only", zda("GP", time).substr(0, zda("GP", time).size() - 2) + "\n", Outcome::Time, t},
        {"empty time", rmc("GP", "", 'A'), Outcome::Rejected},
        {"non-zero fraction", zda("GP", hhmmss(t, ".20")), Outcome::Rejected},
        {"hour 24", zda("GP", "240000.00"), Outcome::Rejected},
        {"minute 60", zda("GP", "126000.00"), Outcome::Rejected},
        {"leap second 60", zda("GP", "235960.00"), Outcome::Rejected},
        {"letters in the time", zda("GP", "12a456.00"), Outcome::Rejected},
        {"RMC void", rmc("GP", time, 'V'), Outcome::Rejected},
        {"GGA without fix", gga("GP", time, 0), Outcome::Rejected},
        {"GGA fix beyond the kept start", checksummed(longFix + "1,,,,,,,,"), Outcome::Rejected},
        {"unknown type", gsv(), Outcome::Ignored},
        {"unknown talker", checksummed("BDRMC," + time + ",A,,,,,,,,,,"), Outcome::Ignored},
        {"proprietary", checksummed("PUBX,00," + time), Outcome::Ignored},
        {"wrong checksum", badChecksum(t), Outcome::Dropped, -1, 1},
        {"missing checksum", "$GPZDA," + time + ",23,03,2024,00,00\r\n", Outcome::Dropped, -1, 1},
        {"one checksum digit", "$GPZDA," + time + "*4\r\n", Outcome::Dropped, -1, 1},
        {"non-hex checksum", "$GPZDA," + time + "*G1\r\n", Outcome::Dropped, -1, 1},
        {"text after the checksum", zda("GP", time).insert(zda("GP", time).size() - 2, "X"), Outcome::Dropped, -1, 1},
        {"82 characters", checksummed("GPZDA," + time + "," + std::string(82 - 22, '0')), Outcome::Time, t},
        {"83 characters", checksummed("GPZDA," + time + "," + std::string(83 - 22, '0')), Outcome::Dropped, -1, 1},
        {"endless line", "$GPZDA," + std::string(500, '0') + "\r\n", Outcome::Dropped, -1, 1},
        {"non-printable byte", "$GPZDA," + time + "\x01" + ",23*00\r\n", Outcome::Dropped, -1, 1},
        {"high byte", "$GPZDA," + time + "\xb5" + ",23*00\r\n", Outcome::Dropped, -1, 1},
        {"garbage line", "hello\r\n", Outcome::Garbage, -1, 1},
        {"empty lines", "\r\n\r\n\n", Outcome::Nothing},
    });
    return c;
}

TEST(NmeaSentence, EachCaseGivesItsOutcome) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.bytes);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.second, c.second);
        EXPECT_EQ(r.bad, c.bad);
        // The sentence after any of them is read as usual.
        const Result next = run(c.bytes + zda("GN", hhmmss(7)));
        EXPECT_EQ(next.outcome, Outcome::Time);
        EXPECT_EQ(next.second, 7);
    }
}

TEST(NmeaSentence, DollarInsideASentenceDropsItAndStartsTheNext) {
    const std::string good = zda("GP", hhmmss(100));
    // The unfinished sentence has no line end, so only the second '$' can close it: two starts,
    // one drop, and the time of the second sentence.
    const Result r = run("$GPZDA,0000" + good);
    EXPECT_EQ(r.starts, 2);
    EXPECT_EQ(r.bad, 1);
    EXPECT_EQ(r.outcome, Outcome::Time);
    EXPECT_EQ(r.second, 100);
    // A garbage line with a '$' in it: the sentence from there on is read.
    const Result g = run("noise" + good);
    EXPECT_EQ(g.bad, 1);
    EXPECT_EQ(g.second, 100);
}

TEST(NmeaSentence, KeptStartIsBoundedButTheChecksumCoversEverything) {
    // A long valid sentence: only 64 characters are kept, the checksum still passes.
    const std::string body = "GPZDA," + hhmmss(5) + "," + std::string(50, '1');
    nmea::NmeaFramer framer;
    unsigned last = 0;
    // Despite its name this gathers the events of all bytes, so the completion flag is found
    // wherever it was raised.
    for (char c : checksummed(body)) last |= framer.push(c);
    EXPECT_TRUE(last & nmea::FrameComplete);
    EXPECT_EQ(framer.sentence().size(), nmea::kKeptChars);
    EXPECT_TRUE(framer.truncated());
    // A change beyond the kept start is still caught by the checksum.
    std::string changed = checksummed(body);
    // Index 0 is the '$', so index 66 is the last of the 66 body characters, two beyond the 64
    // that are kept.
    changed[66] = '2';
    EXPECT_EQ(run(changed).outcome, Outcome::Dropped);
}

}  // namespace
