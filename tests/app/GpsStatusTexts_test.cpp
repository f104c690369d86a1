// SPDX-License-Identifier: GPL-3.0-or-later
// The GPS status parameters from the pulse synchronisation's published state.
#include "app/GpsStatusTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "params/PBool.h"
#include "params/PString.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

// Both times are seconds of the day: 45296 is 12 * 3600 + 34 * 60 + 56, shown as 12:34:56.
PulseSyncStatus statusOf(int32_t state, bool nmea, int32_t a, int32_t b, float offset) {
    PulseSyncStatus status{};
    status.state = state;
    status.nmeaData = nmea;
    status.matchedSecond = a;
    status.latestSecond = b;
    status.averageOffset = offset;
    return status;
}

class GpsStatusTextsTest : public ::testing::Test {
protected:
    GpsStatusTextsTest() : tree(&app) { buildParameters(tree, ParamBuilderContext{}); }

    bool flag(int id) { return paramOf<PBool>(tree, id).value(); }
    std::string text(int id) { return paramOf<PString>(tree, id).text(); }

    // The tree is built with this object's address, so the application is declared first: it is
    // constructed before the tree and destroyed after it.
    Application app;
    ParamTree tree;
};

TEST_F(GpsStatusTextsTest, StatusBecomesTheFiveParametersAndTheTreeFields) {
    struct Case {
        const char* name;
        PulseSyncStatus status;
        float samples;
        bool lock;
        const char* time;
        const char* offset;
        const char* samplesText;
    };
    // Only state 1 counts as locked. The matched second is shown while the latest one is 0, 1 or 2
    // seconds ahead; 5 ahead or 1 behind shows the latest second with the note. The distance wraps
    // at midnight: from 86399 to 1 is 2 seconds, so 23:59:59 stays without a note. Without NMEA
    // data the samples text is empty, yet time and offset remain. Samples are rounded to one
    // decimal, and the exact tie 1.25 gives 1.2.
    const Case cases[] = {
        {"locked", statusOf(1, true, 45296, 45297, 0.125f), 192000.04f, true, "12:34:56", "0.125 seconds",
         "192000.0 samples"},
        {"new lock", statusOf(0, true, 45296, 45297, 0.125f), 192000.0f, false, "12:34:56", "0.125 seconds",
         "192000.0 samples"},
        {"settling 2", statusOf(2, true, 45296, 45297, -0.5f), 191999.96f, false, "12:34:56", "-0.500 seconds",
         "192000.0 samples"},
        {"settling 4", statusOf(4, true, 45296, 45297, 0.0f), 1.25f, false, "12:34:56", "0.000 seconds",
         "1.2 samples"},
        {"received five seconds on", statusOf(1, true, 45296, 45301, 0.125f), 192000.0f, true,
         "12:35:01 (not matched to pulse)", "0.125 seconds", "192000.0 samples"},
        {"received one second behind", statusOf(1, true, 45296, 45295, 0.125f), 192000.0f, true,
         "12:34:55 (not matched to pulse)", "0.125 seconds", "192000.0 samples"},
        {"midnight", statusOf(1, true, 0, 0, 0.125f), 192000.0f, true, "0:00:00", "0.125 seconds",
         "192000.0 samples"},
        {"across midnight", statusOf(1, true, 86399, 1, 0.125f), 192000.0f, true, "23:59:59", "0.125 seconds",
         "192000.0 samples"},
        {"no NMEA data", statusOf(1, false, 45296, 45297, 0.125f), 192000.0f, true, "12:34:56", "0.125 seconds",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one tree, so each write must also replace what the case before left
        // behind; the last one has to empty a samples text that was filled.
        writeStatusTexts(tree, c.status, c.samples);
        EXPECT_EQ(flag(11771), c.lock);
        EXPECT_EQ(flag(13024), c.status.nmeaData);
        EXPECT_EQ(text(13025), c.time);
        EXPECT_EQ(text(13037), c.offset);
        EXPECT_EQ(text(13041), c.samplesText);
        // The tree keeps a second copy of the status in plain fields, with the flags as 1 or 0,
        // and both copies must agree after each write.
        EXPECT_EQ(tree.gpsStatus.lock, c.lock ? 1 : 0);
        EXPECT_EQ(tree.gpsStatus.nmeaData, c.status.nmeaData ? 1 : 0);
        EXPECT_STREQ(tree.gpsStatus.nmeaTime, c.time);
        EXPECT_STREQ(tree.gpsStatus.remainingOffset, c.offset);
        EXPECT_STREQ(tree.gpsStatus.samples, c.samplesText);
    }
}

TEST_F(GpsStatusTextsTest, AnUnchangedStatusRaisesNoChangeBytes) {
    const PulseSyncStatus status = statusOf(1, true, 45296, 45297, 0.125f);
    writeStatusTexts(tree, status, 192000.0f);
    // The first write may raise change bytes, so they are cleared here; one found set afterwards
    // can only come from the second, identical write.
    for (const int id : {11771, 13024, 13025, 13037, 13041}) paramOf(tree, id).valueChanged[3].store(0);
    writeStatusTexts(tree, status, 192000.0f);
    for (const int id : {11771, 13024, 13025, 13037, 13041}) EXPECT_FALSE(paramOf(tree, id).takeChanged(3)) << id;
}

TEST(StatusField, TextsLongerThanSixtyThreeCharactersAreCut) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // The lengths lie on both sides of the limit: 63 is kept whole, 64 loses one character.
    for (const Case c : {Case{10, 10}, Case{63, 63}, Case{64, 63}, Case{200, 63}}) {
        char field[65];
        std::memset(field, 'x', sizeof field);
        const std::string text(c.length, 'a');
        // The size passed is 65, yet at most 63 characters are kept, so the limit is the
        // function's own. The result is the length kept, not the length wanted as with snprintf:
        // 200 characters return 63.
        EXPECT_EQ(formatStatusField(field, sizeof field, "%s", text.c_str()), c.kept);
        EXPECT_EQ(std::string(field), text.substr(0, c.kept));
        // 63 characters and the terminator fill indexes 0 to 63, so index 64 must still hold the
        // filler.
        EXPECT_EQ(field[64], 'x');  // nothing written past the limit
    }
}

}  // namespace
