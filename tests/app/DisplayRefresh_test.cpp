// SPDX-License-Identifier: GPL-3.0-or-later
// The display refresh on a tree built by the real declarations: bound values,
// display and enable rules, the destination rows and the active key hand-over.
#include "app/DisplayRefresh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/EngineSettings.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamBuilder.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

// The six id blocks of the destination rows start at fixed bases and a row's id is base plus row
// number. The first blocks lie end to end: 4217 + 100 is already 4317, so a row number of 100
// would reach into the next block.
constexpr int kRows = 100;
constexpr int kCountId = param_id::kActiveOutputs;
// Two different keys of 32 hex digits, so that a test can tell a change of key from a repeat of
// the same one.
constexpr const char* kKeyA = "00112233445566778899aabbccddeeff";
constexpr const char* kKeyB = "ffeeddccbbaa99887766554433221100";

// Fixed device lists, so that the tests can state exact results. A listed interface yields its
// position, "wlan0" giving 1, whereas a sound card yields the first number of its entry, "Other
// (ALSA)" giving 5 and not 1.
ParamBuilderContext testContext() {
    ParamBuilderContext context;
    context.interfaceNames = {"eth0", "wlan0"};
    context.serialDevices = {"/dev/ttyUSB0"};
    context.soundcardOptions = {{3, "Card (ALSA)", "Card"}, {5, "Other (ALSA)", "Other"}};
    return context;
}

// A built tree and the model fields one walk writes, without the engine.
class RefreshTest : public ::testing::Test {
protected:
    // The targets hold plain pointers into this fixture, so one walk writes straight into the
    // members below and a test reads the results there. Every test gets a new fixture, and with it
    // a new tree and new defaults.
    RefreshTest() : tree(&app) {
        buildParameters(tree, testContext());
        targets.webEnabled = &webEnabled;
        targets.webPort = &webPort;
        targets.allowedAddresses = allowedAddresses;
        targets.settings = &settings;
        targets.keyContext = &queuedKeys;
        // The callback is a lambda without captures, so the list travels as the untyped context
        // and is cast back here. Appending keeps each hand-over in order, repeats included.
        targets.setPendingKey = [](void* keys, const char* key) {
            static_cast<std::vector<std::string>*>(keys)->push_back(key);
        };
    }

    // Returns the position the walk ended at, which equals the tree's size after a complete walk.
    size_t walk(RefreshMode mode) { return refreshParameters(tree, targets, mode); }

    Param& param(int id) { return paramOf(tree, id); }
    PBool& flag(int id) { return paramOf<PBool>(tree, id); }
    PInt& integer(int id) { return paramOf<PInt>(tree, id); }
    PString& text(int id) { return paramOf<PString>(tree, id); }
    // Goes in as text, as value 0 of the parameter. A text that names no option, such as "7" for
    // the stream version, must still not be rejected. The assertion leaves just this helper on
    // failure, so the calling test runs on.
    void set(int id, const std::string& value) {
        ASSERT_NE(param(id).setValueText(0, value), SetResult::Rejected) << id << " = " << value;
    }

    // Everything a walk may write outside the parameters, as bytes.
    std::string modelBytes() const {
        // The comparison covers raw bytes, padding and the characters behind a string's end too,
        // so it makes sense between two moments of the same fixture and not between two objects.
        // Queued keys are not part of it and need their own check.
        std::string bytes(reinterpret_cast<const char*>(&settings), sizeof settings);
        bytes.append(reinterpret_cast<const char*>(&webEnabled), sizeof webEnabled);
        bytes.append(reinterpret_cast<const char*>(&webPort), sizeof webPort);
        bytes.append(allowedAddresses, sizeof allowedAddresses);
        bytes.append(reinterpret_cast<const char*>(&tree.gpsStatus), sizeof tree.gpsStatus);
        return bytes;
    }

    // The tree is constructed with the address of app, so app has to be declared before it:
    // members are built in this order and destroyed in reverse.
    Application app;
    ParamTree tree;
    uint8_t webEnabled = 1;
    int webPort = 8080;
    char allowedAddresses[1025] = "127.0.0.1";
    EngineSettings settings;
    std::vector<std::string> queuedKeys;
    RefreshTargets targets;
};

// Every declaration with a display or enable rule, written out by hand: the
// single parameters, then the six per-row ones of each destination row.
std::set<int> ruleBearingIds() {
    // These are 53 single ids; the loop adds 6 times 100 row ids, none of which coincide, for 653
    // in all. A declaration that gains or loses a rule has to be entered or removed here as well.
    std::set<int> ids = {11078, 10051, 524,   525,   4121,  11797, 11801, 11160, 6637,  4016,  6682,  11803,
                         4169,  4588,  4589,  4590,  11795, 11498, 11733, 6679,  11794, 6759,  6760,  7776,
                         13023, 11771, 13024, 13025, 13037, 13041, 11791, 11283, 5349,  5350,  11284, 11285,
                         11286, 11287, 11031, 6998,  11804, 10053, 9051,  10441, 542,   10168, 457,   458,
                         10252, 10251, 10169, 10389, 10390};
    for (int n = 0; n < kRows; ++n)
        for (const int base : {4217, 4317, 4417, 4653, 11815, 11915}) ids.insert(base + n);
    return ids;
}

// The walk reports just the declarations with rules to the callback, but its cursor still has to
// pass over all the others and end at the tree's size.
TEST_F(RefreshTest, EveryModeVisitsEachRuleBearingDeclarationOnceAndEndsAtTheCount) {
    for (const RefreshMode mode : {RefreshMode::ApplyValues, RefreshMode::RulesOnly, RefreshMode::UpdateEnabled}) {
        std::map<int, int> visits;
        size_t last = 0;
        targets.visitContext = &visits;
        // Counting per id, and not merely collecting ids, is what reveals a declaration visited
        // twice.
        targets.visited = [](void* context, size_t, const Param& p) { ++(*static_cast<std::map<int, int>*>(context))[p.id]; };
        const size_t cursor = walk(mode);
        EXPECT_EQ(cursor, tree.size());

        std::set<int> seen;
        for (const auto& [id, count] : visits) {
            EXPECT_EQ(count, 1) << "id " << id;
            seen.insert(id);
        }
        EXPECT_EQ(seen, ruleBearingIds());

        // Positions come in declaration order.
        targets.visitContext = &last;
        // The zero test lets the first visit through whatever its position, including position 0.
        // From then on each position must be strictly greater than the one before. The variable
        // starts afresh for each mode.
        targets.visited = [](void* context, size_t cursor, const Param&) {
            size_t& previous = *static_cast<size_t*>(context);
            EXPECT_TRUE(previous == 0 || cursor > previous);
            previous = cursor;
        };
        walk(mode);
    }
}

// The legacy bit rate belongs to format 0 and the current one to formats 1 to 3. A text that names
// no option becomes -9999 in the settings and leaves both inactive.
TEST_F(RefreshTest, StreamVersionChoosesWhichBitRateIsActive) {
    struct Case {
        const char* version;  // settings text; "7" names no option
        int32_t format;
        bool legacyActive;
        bool currentActive;
    };
    const Case cases[] = {
        {"0", 0, true, false}, {"1", 1, false, true},      {"2", 2, false, true},
        {"3", 3, false, true}, {"7", -9999, false, false},
    };
    for (const Case& c : cases) {
        set(6637, c.version);
        // The applying walk has to be among the three, because streamFormat is checked below and
        // the other modes leave the settings alone. The active flags must hold after all three
        // have run in a row.
        for (const RefreshMode mode : {RefreshMode::RulesOnly, RefreshMode::UpdateEnabled, RefreshMode::ApplyValues})
            walk(mode);
        EXPECT_EQ(settings.streamFormat, c.format) << c.version;
        EXPECT_EQ(param(4016).active.load(), c.legacyActive) << c.version;
        EXPECT_EQ(param(6682).active.load(), c.currentActive) << c.version;
    }
}

// The enable rules must read the switch parameter and not the model's webEnabled. In the first
// case the model still says 1 while the parameter is 0, and in the second it is the other way
// round.
TEST_F(RefreshTest, WebSwitchEnablesPortAndWhitelistWhileApplyingCopiesAllThree) {
    struct Case {
        bool on;
        int port;
        const char* allowed;
    };
    for (const Case& c : {Case{false, 9000, "10.0.0.0/8"}, Case{true, 8081, "192.0.2.0/24"}}) {
        set(524, c.on ? "1" : "0");
        set(525, std::to_string(c.port));
        set(4121, c.allowed);
        // This walk comes before the applying one on purpose: afterwards model and parameter
        // agree, and the checks could not tell which of them the rule had read.
        walk(RefreshMode::UpdateEnabled);
        EXPECT_EQ(param(525).isEnabled(), c.on);
        EXPECT_EQ(param(4121).isEnabled(), c.on);
        // The switch itself stays enabled when off, otherwise it could not be turned on again.
        EXPECT_TRUE(param(524).isEnabled());

        // Values are copied whether or not their parameter is enabled: port 9000 arrives in the
        // model although the web switch is off.
        walk(RefreshMode::ApplyValues);
        EXPECT_EQ(webEnabled, c.on ? 1 : 0);
        EXPECT_EQ(webPort, c.port);
        EXPECT_STREQ(allowedAddresses, c.allowed);
    }
}

// The GPS switch gates the whole group. On top of it, the device name needs the input "ByName",
// and the three texts need the NMEA flag.
TEST_F(RefreshTest, GpsSwitchNmeaInputAndNmeaFlagEnableTheGpsGroup) {
    struct Case {
        const char* name;
        bool gps;
        const char* input;  // "ByName" is the input given by name (-1)
        bool nmea;
        bool inputEnabled, nameEnabled, delayEnabled, statusEnabled, textsEnabled;
    };
    // The last case keeps "ByName" and the NMEA flag on with GPS off, so it proves that the switch
    // overrides both. The middle case has GPS on and turns the other two conditions off.
    const Case cases[] = {
        {"by name", true, "ByName", true, true, true, true, true, true},
        {"listed device", true, "/dev/ttyUSB0", false, true, false, true, true, false},
        {"gps off", false, "ByName", true, false, false, false, false, false},
    };
    // The cases share one tree, so each sets all three inputs and relies on nothing left by the
    // case before.
    for (const Case& c : cases) {
        set(6679, c.gps ? "1" : "0");
        set(6759, c.input);
        flag(13024).setValue(c.nmea);
        walk(RefreshMode::UpdateEnabled);
        EXPECT_EQ(param(6759).isEnabled(), c.inputEnabled) << c.name;
        EXPECT_EQ(param(6760).isEnabled(), c.nameEnabled) << c.name;
        EXPECT_EQ(param(7776).isEnabled(), c.delayEnabled) << c.name;
        for (const int id : {13023, 11771, 13024}) EXPECT_EQ(param(id).isEnabled(), c.statusEnabled) << c.name << id;
        for (const int id : {13025, 13037, 13041}) EXPECT_EQ(param(id).isEnabled(), c.textsEnabled) << c.name << id;
    }
}

TEST_F(RefreshTest, ApplyingCopiesEveryBoundValueIntoTheModel) {
    struct Case {
        int id;
        const char* value;
        std::function<bool(const EngineSettings&)> holds;
    };
    const std::vector<Case> cases = {
        {6637, "1", [](const EngineSettings& s) { return s.streamFormat == 1; }},
        {4016, "384", [](const EngineSettings& s) { return s.legacyBitrate == 384; }},
        {6682, "640", [](const EngineSettings& s) { return s.bitrate == 640; }},
        {4169, "2.5", [](const EngineSettings& s) { return s.resetInterval == 2.5f; }},
        {4588, "8", [](const EngineSettings& s) { return s.redundancyK == 8; }},
        {4589, "2", [](const EngineSettings& s) { return s.redundancyM == 2; }},
        {4590, "150", [](const EngineSettings& s) { return s.rateLimitMargin == 150; }},
        {6679, "1", [](const EngineSettings& s) { return s.gpsEnabled == 1; }},
        {6759, "/dev/ttyUSB0", [](const EngineSettings& s) { return s.nmeaPort == 1; }},
        {6760, "/dev/gps0", [](const EngineSettings& s) { return std::strcmp(s.nmeaDevice, "/dev/gps0") == 0; }},
        {7776, "0.125", [](const EngineSettings& s) { return s.pulseDelay == 0.125f; }},
        {5349, "1", [](const EngineSettings& s) { return s.protectionEnabled == 1; }},
        {11284, "pass word", [](const EngineSettings& s) { return std::strcmp(s.protectionPassword, "pass word") == 0; }},
        {11286, kKeyB, [](const EngineSettings& s) { return std::strcmp(s.newProtectionKey, kKeyB) == 0; }},
        {4217 + 7, "1", [](const EngineSettings& s) { return s.destinationEnabled[7] == 1; }},
        {4317 + 7, "192.0.2.7", [](const EngineSettings& s) { return std::strcmp(s.destinationHost[7], "192.0.2.7") == 0; }},
        {4417 + 7, "9007", [](const EngineSettings& s) { return s.destinationPort[7] == 9007; }},
        {4653 + 7, "wlan0", [](const EngineSettings& s) { return s.destinationInterface[7] == 1; }},
        {4653 + 8, "gone0", [](const EngineSettings& s) { return s.destinationInterface[8] == -9999; }},
        {9051, "Other (ALSA)", [](const EngineSettings& s) { return s.soundcardIndex == 5; }},
        {542, "2", [](const EngineSettings& s) { return s.inputGain == 2.0f; }},
        {457, "1", [](const EngineSettings& s) { return s.tiltEnabled == 1; }},
        {458, "3", [](const EngineSettings& s) { return s.tiltRc == 3.0f; }},
    };
    // All values are set before the single walk, so copies that overwrite each other's fields show
    // up. Format 1 makes the legacy bit rate inactive, yet its 384 must arrive too.
    for (const Case& c : cases) set(c.id, c.value);
    flag(11771).setValue(true);
    flag(13024).setValue(true);
    text(13025).setText("1:02:03");
    text(13037).setText("0.250 seconds");
    text(13041).setText("192000.5 samples");

    walk(RefreshMode::ApplyValues);
    for (const Case& c : cases) EXPECT_TRUE(c.holds(settings)) << c.id << " = " << c.value;
    // The five GPS readings go to the status held by the tree, not to the settings.
    EXPECT_EQ(tree.gpsStatus.lock, 1);
    EXPECT_EQ(tree.gpsStatus.nmeaData, 1);
    EXPECT_STREQ(tree.gpsStatus.nmeaTime, "1:02:03");
    EXPECT_STREQ(tree.gpsStatus.remainingOffset, "0.250 seconds");
    EXPECT_STREQ(tree.gpsStatus.samples, "192000.5 samples");
}

// The values set here differ from the fixture's, for example port 9000 against 8080, so a walk
// that wrote too early would change the bytes.
TEST_F(RefreshTest, OnlyTheApplyingWalkWritesTheModel) {
    set(524, "0");
    set(525, "9000");
    set(6637, "0");
    set(4588, "9");
    set(4217, "1");
    set(4317, "192.0.2.1");
    set(5350, kKeyA);
    set(11284, "secret");
    flag(11771).setValue(true);
    text(13025).setText("1:02:03");
    // These two are inputs of the rules: the rate shows in the limiter's text and the key flag
    // enables a parameter. They are set before the snapshot so that it already contains them.
    settings.totalBitrate = 340;
    settings.keyPresent = 1;

    const std::string before = modelBytes();
    walk(RefreshMode::RulesOnly);
    EXPECT_EQ(modelBytes(), before);
    walk(RefreshMode::UpdateEnabled);
    EXPECT_EQ(modelBytes(), before);
    EXPECT_TRUE(queuedKeys.empty());
    walk(RefreshMode::ApplyValues);
    // Guards the test itself: had the applying walk changed nothing either, the equal comparisons
    // above would prove nothing.
    EXPECT_NE(modelBytes(), before);
}

// A key change has to survive walks of the other modes and stay due until a walk applies values,
// which then hands it over a single time.
TEST_F(RefreshTest, TheActiveKeyIsHandedOverOncePerChangeAndOnlyByApplyingWalks) {
    struct Step {
        const char* key;  // null: leave the parameter alone
        RefreshMode mode;
        std::vector<std::string> queued;  // all hand-overs so far
    };
    // The key set in step 1 passes two walks without a hand-over, is queued in step 3 and not
    // again in step 4. The second key is likewise set in step 5 and queued in step 6.
    const Step steps[] = {
        {nullptr, RefreshMode::ApplyValues, {}},
        {kKeyA, RefreshMode::RulesOnly, {}},
        {nullptr, RefreshMode::UpdateEnabled, {}},
        {nullptr, RefreshMode::ApplyValues, {kKeyA}},
        {nullptr, RefreshMode::ApplyValues, {kKeyA}},
        {kKeyB, RefreshMode::UpdateEnabled, {kKeyA}},
        {nullptr, RefreshMode::ApplyValues, {kKeyA, kKeyB}},
        {"", RefreshMode::ApplyValues, {kKeyA, kKeyB, ""}},
        {nullptr, RefreshMode::ApplyValues, {kKeyA, kKeyB, ""}},
    };
    int number = 0;
    for (const Step& step : steps) {
        // A null key leaves the parameter as the earlier steps made it, which is how a repeated
        // walk without a change is tested.
        if (step.key) text(5350).setText(step.key);
        walk(step.mode);
        EXPECT_EQ(queuedKeys, step.queued) << "step " << number;
        ++number;
    }
    EXPECT_STREQ(settings.protectionKey, "");
}

TEST_F(RefreshTest, KeyFieldsAreKeptOutOfTheSettingsAndButtonsFollowTheTypedTexts) {
    // Undo what the declarations set, so that the walk is seen setting it.
    for (const int id : {5350, 11284, 11286}) param(id).restorable.store(1);
    // 5350 is left out here because it stays stored, as checked at the end; the two typed fields
    // must lose the flag.
    for (const int id : {11284, 11286}) param(id).stored.store(1);
    param(5350).editable.store(1);

    struct Case {
        uint8_t keyPresent;
        const char* password;
        const char* typedKey;
    };
    // The password and the typed key are never filled together, so each button is seen to follow
    // its own text: with "secret" typed, 11285 is enabled and 11287 is not.
    for (const Case& c : {Case{0, "", ""}, Case{1, "secret", ""}, Case{1, "", kKeyA}}) {
        settings.keyPresent = c.keyPresent;
        set(11284, c.password);
        set(11286, c.typedKey);
        walk(RefreshMode::ApplyValues);
        walk(RefreshMode::UpdateEnabled);
        // This one follows the flag in the settings, which the test writes directly, while the two
        // buttons below follow texts held by parameters.
        EXPECT_EQ(param(5349).isEnabled(), c.keyPresent != 0);
        EXPECT_EQ(param(11285).isEnabled(), c.password[0] != '\0');
        EXPECT_EQ(param(11287).isEnabled(), c.typedKey[0] != '\0');
        // The active key's field stays disabled in every case, whether a key is present or not.
        EXPECT_FALSE(param(5350).isEnabled());
        EXPECT_TRUE(param(11284).isEnabled());
        EXPECT_TRUE(param(11286).isEnabled());
    }
    EXPECT_FALSE(param(5350).editable.load());
    EXPECT_FALSE(param(5350).restorable.load());
    EXPECT_TRUE(param(5350).isStored());
    for (const int id : {11284, 11286}) {
        EXPECT_FALSE(param(id).restorable.load()) << id;
        EXPECT_FALSE(param(id).isStored()) << id;
    }
}

// The margin is at its default of 100, and 340 + 100 gives the 440 shown. Were the sum written
// back as the value, the next walk would add the rate again and the settings would receive 440 as
// the margin.
TEST_F(RefreshTest, RateLimiterShowsMarginPlusStreamRateWhileItsValueStaysTheMargin) {
    settings.totalBitrate = 340;
    walk(RefreshMode::RulesOnly);
    PInt& limiter = integer(4590);
    EXPECT_STREQ(limiter.getDisplayText(0, 0), "Limit rate below|440 kbit/s");
    EXPECT_EQ(limiter.value(), 100);
    walk(RefreshMode::ApplyValues);
    EXPECT_EQ(settings.rateLimitMargin, 100);

    // A second walk over the same settings changes nothing a browser would fetch.
    limiter.valueChanged[0].store(0);
    walk(RefreshMode::RulesOnly);
    EXPECT_FALSE(limiter.valueChanged[0].load());
}

TEST_F(RefreshTest, DisplayRulesSetFlagsAndSizes) {
    struct Case {
        int id;
        // Exactly one of the two member pointers is set in each case. The flag and size members
        // have different atomic types, so one pointer could not serve both.
        std::atomic<uint8_t> Param::*flagMember;  // null: a size rule
        std::atomic<int32_t> Param::*sizeMember;
        int expected;
    };
    const Case cases[] = {
        {524, &Param::preset, nullptr, 0},
        {525, &Param::restorable, nullptr, 0},
        {525, &Param::preset, nullptr, 0},
        {4121, &Param::restorable, nullptr, 0},
        {4121, &Param::preset, nullptr, 0},
        {9051, &Param::restorable, nullptr, 0},
        {458, &Param::restorable, nullptr, 0},
        {4317 + 42, &Param::restorable, nullptr, 0},
        {4417 + 42, &Param::restorable, nullptr, 0},
        {10389, &Param::stored, nullptr, 0},
        {542, nullptr, &Param::displayWidth, 60},
        {458, nullptr, &Param::displayWidth, 100},
        {10251, nullptr, &Param::displayHeight, 100},
        {10389, nullptr, &Param::displayWidth, 50},
        {10389, nullptr, &Param::displayHeight, 300},
        {10390, nullptr, &Param::displayWidth, 50},
        {10390, nullptr, &Param::displayHeight, 300},
    };
    // Undo what the declarations set, so that the walk is seen setting it.
    for (const Case& c : cases) {
        // The starting values 1 and 7 match none of the expected results, so a case passes only if
        // the walk wrote the member. All are prepared before the one walk because several ids
        // appear in more than one case.
        if (c.flagMember) (param(c.id).*c.flagMember).store(1);
        if (c.sizeMember) (param(c.id).*c.sizeMember).store(7);
    }
    walk(RefreshMode::RulesOnly);
    for (const Case& c : cases) {
        // The flag pointer decides which member is read; going through the null one would be
        // undefined.
        const int actual = c.flagMember ? int((param(c.id).*c.flagMember).load()) : (param(c.id).*c.sizeMember).load();
        EXPECT_EQ(actual, c.expected) << c.id;
    }
}

// A row is active if it lies below the count or is switched on, and a row that is on raises the
// count to its number plus one. Active and enabled are separate: an inactive row is off the
// display, while an active row that is off has its fields disabled.
TEST_F(RefreshTest, DestinationRowsFollowTheCountAndRaiseIt) {
    struct Case {
        const char* name;
        int count;
        std::set<int> onRows;
        int walks;
        int countAfter;
        std::set<int> activeRows;
        std::set<int> activeInserts;
    };
    std::set<int> all, allInserts;
    for (int n = 0; n < kRows; ++n) all.insert(n);
    allInserts = all;
    // With a count of 3 and row 5 on, one walk passes rows 3 and 4 while the count is still 3 and
    // leaves them inactive; row 5 then raises it to 6. The next walk starts with 6 and activates
    // them. Insert button n needs n to be at most the count at that moment, hence 0 to 3 and 6
    // after the first walk.
    const Case cases[] = {
        {"all off", 0, {}, 1, 0, {}, {0}},
        {"row 5 on, one walk", 3, {5}, 1, 6, {0, 1, 2, 5}, {0, 1, 2, 3, 6}},
        {"row 5 on, three walks", 3, {5}, 3, 6, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}},
        {"all counted", 100, {}, 1, 100, all, allInserts},
        {"row 1 off below the count", 3, {0, 2}, 1, 3, {0, 1, 2}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 0; n < kRows; ++n) {
            set(4217 + n, c.onRows.count(n) ? "1" : "0");
            set(4317 + n, "192.0.2." + std::to_string(n));
            // Start from the opposite of what the first walk should leave.
            for (const int base : {4217, 4317, 4417, 4653, 11815, 11915}) param(base + n).active.store(1);
        }
        // Values are copied whether a row is on or not; this walk may raise the
        // count, so the count is set again before the walks under test.
        integer(kCountId).setValue(c.count);
        // Fills the settings checked at the end of the loop, since the walks under test do not
        // write them.
        walk(RefreshMode::ApplyValues);
        integer(kCountId).setValue(c.count);
        // The third walk of the longest case shows that the result has settled and the count does
        // not climb further.
        for (int w = 0; w < c.walks; ++w) walk(RefreshMode::UpdateEnabled);

        EXPECT_EQ(integer(kCountId).value(), c.countAfter);
        // The count follows from the rows, and it stays disabled in every case.
        EXPECT_FALSE(param(kCountId).isEnabled());
        std::set<int> activeRows, activeInserts;
        for (int n = 0; n < kRows; ++n) {
            const bool on = c.onRows.count(n) != 0;
            if (param(4217 + n).active.load()) activeRows.insert(n);
            if (param(11815 + n).active.load()) activeInserts.insert(n);
            // The host, port, interface and the 11915 entry must share the state of their row's
            // switch, so that a row appears or disappears as a whole.
            for (const int base : {4317, 4417, 4653, 11915})
                EXPECT_EQ(param(base + n).active.load(), param(4217 + n).active.load()) << base + n;
            for (const int base : {4317, 4417, 4653}) EXPECT_EQ(param(base + n).isEnabled(), on) << base + n;
            // These stay enabled even for a row that is off; a disabled switch could not turn its
            // row on.
            for (const int base : {4217, 11815, 11915}) EXPECT_TRUE(param(base + n).isEnabled()) << base + n;
            EXPECT_EQ(settings.destinationEnabled[n], on ? 1 : 0) << n;
            EXPECT_EQ(std::string(settings.destinationHost[n]), "192.0.2." + std::to_string(n));
        }
        // The "+" after the last row is the next row's, which row 99 does not have.
        EXPECT_EQ(activeRows, c.activeRows);
        std::set<int> expectedInserts;
        for (const int n : c.activeInserts)
            if (n < kRows) expectedInserts.insert(n);
        EXPECT_EQ(activeInserts, expectedInserts);
    }
}

}  // namespace
