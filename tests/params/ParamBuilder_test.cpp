// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/ParamBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "params/DestinationRows.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

// Builds the whole parameter tree with buildParameters and compares it with tables written out
// here: order, ids, keys, flags, ranges, option lists and display texts. The fixture fills a
// ParamBuilderContext with names, rings and callbacks that record their calls. A test may change
// that context first, then calls build once and looks the parameters up by id. The hundred
// destination rows are not listed but generated, each id being the first id of its column plus the
// row number. The later tests press buttons and set texts to see how the declared parameters act
// together.
constexpr int kRows = 100;

// One expected position of the display order. Line breaks share the id -1 and cannot be looked up
// by it; the label is empty where an entry has no text.
struct Entry {
    int id;
    int32_t type;
    const char* label;
};

// The display order, headings, breaks, buttons and displays included.
const Entry kBeforeRows[] = {
    {11078, TypeString, "Software version"},
    {10178, TypeSubLevel, "Main"},
    {10184, TypeSubLevel, "Web interface"},
    {10051, TypeHr, "Web"},
    {524, TypeBool, "Enable web interface"},
    {525, TypeDec, "Port"},
    {4121, TypeString, "Whitelist"},
    {11030, TypeSubLevel, "Tessarel"},
    {11797, TypeHr, "Stream"},
    {11801, TypeHr, "Stream"},
    {11160, TypeHr, "Quality settings"},
    {6637, TypeEnum, "Version"},
    {4016, TypeEnum, "Bitrate (V1)"},
    {6682, TypeEnum, "Bitrate"},
    {11803, TypeHr, "Error recovery"},
    {4169, TypeFloat, "Keyframe interval"},
    {4588, TypeInt, "Error correction size / Delay"},
    {4589, TypeInt, "Error correction overhead"},
    {4590, TypeInt, "Limit rate below"},
    {11796, TypeSubLevel, "GPS"},
    {11795, TypeHr, "GPS SFN"},
    {11498, TypeHr, "GPS synchronization"},
    {11733, TypeHr, "GPS synchronization"},
    {6679, TypeBool, "Enable GPS time encoding"},
    {11794, TypeHr, "NMEA"},
    {6759, TypeEnum, "GPS NMEA device"},
    {6760, TypeString, "Name"},
    {7776, TypeFloat, "USB reception delay"},
    {13023, TypeHr, "Status"},
    {11771, TypeBool, "GPS lock"},
    {13024, TypeBool, "NMEA data"},
    {13025, TypeString, "GPS NMEA data"},
    {13037, TypeString, "Remaining offset to be compensated"},
    {13041, TypeString, "Average samples between NMEA"},
    {11792, TypeSubLevel, "Security"},
    {11791, TypeHr, "Password Protected Stream"},
    {11283, TypeHr, "Security"},
    {5349, TypeBool, "Password protect stream"},
    {5350, TypeString, "Active hash"},
    {11284, TypeString, "New password"},
    {11285, TypeButton, "Password to hash"},
    {11286, TypeString, "New hash"},
    {11287, TypeButton, "Activate hash"},
    {-1, TypeBr, ""},
    {11031, TypeHr, "Destinations"},
    {6998, TypeInt, "Number of active outputs"},
};

// Follows the rows: 46 entries before them, 100 x 6 in them and 16 here make 662.
const Entry kAfterRows[] = {
    {10188, TypeSubLevel, "Input"},
    {11804, TypeHr, "Input"},
    {10053, TypeHr, "Input sound card"},
    {9051, TypeEnum, "Input Device ID"},
    {10441, TypeHr, "Low input level correction"},
    {542, TypeFloatDb, "Input gain"},
    {-1, TypeBr, ""},
    {10168, TypeHr, "Input tilt"},
    {457, TypeBool, "Correction enabled"},
    {458, TypeTilt, "RC"},
    {10252, TypeWave, ""},
    {10251, TypeMpx, ""},
    {10169, TypeHr, "Input & detilted input"},
    {10389, TypeWave, ""},
    {10390, TypeWave, ""},
    {11086, TypeErrorList, ""},
};

// The rows come one after another with their six entries side by side, not column by column. The
// id blocks touch: row 99's switch is 4316 and row 0's host is 4317, so one row more would give
// the same id twice.
std::vector<Entry> expectedOrder() {
    std::vector<Entry> order(std::begin(kBeforeRows), std::end(kBeforeRows));
    for (int n = 0; n < kRows; ++n) {
        order.push_back({4217 + n, TypeBool, "On"});
        order.push_back({4317 + n, TypeString, "IP"});
        order.push_back({4417 + n, TypeDec, "Port"});
        order.push_back({4653 + n, TypeEnum, "NIC"});
        order.push_back({11815 + n, TypeButton, "+"});
        order.push_back({11915 + n, TypeButton, "-"});
    }
    order.insert(order.end(), std::begin(kAfterRows), std::end(kAfterRows));
    return order;
}

// Only the pointers matter to the declarations.
class FakeRing : public SampleHistoryView {
public:
    int64_t readPosition(int) const override { return 0; }
    int64_t capacity() const override { return 1; }
    double ringRate() const override { return 192000.0; }
    int oversampling() const override { return 1; }
};

class ParamBuilderTest : public ::testing::Test {
protected:
    ParamBuilderTest() : tree(&app) {
        // The callbacks only record, so a test can tell which button called which action and how
        // often.
        context.applyStreamSettings = [this] { ++applyCalls; };
        context.keyAction = [this](int id) { keyActions.push_back(id); };
        context.interfaceNames = {"eth0", "wlan0"};
        context.serialDevices = {"/dev/ttyACM0", "/dev/ttyUSB3"};
        context.soundcardOptions = {{-1, "Default", "Default input"}, {4, "hw:4", "USB Audio (hw:4)"}};
        // Three separate rings, so that a display connected to the wrong one fails the pointer
        // comparison.
        context.inputCapture = &inputRing;
        context.mpxCapture = &mpxRing;
        context.tiltCapture = &tiltRing;
    }

    // Not called by the constructor, so that a test can still change the context; changes made
    // after this call are not what the tests rely on.
    void build() { buildParameters(tree, context); }

    template <typename T>
    T& get(int id) {
        return paramOf<T>(tree, id);
    }

    // Ids of the parameters for which the test holds.
    template <typename Test>
    std::set<int> idsWhere(Test test) {
        // A set holds each id once, so the two line breaks with their shared -1 would show up as a
        // single entry.
        std::set<int> ids;
        for (size_t i = 0; i < tree.size(); ++i)
            if (test(*tree.at(i))) ids.insert(tree.at(i)->id);
        return ids;
    }

    Application app;
    ParamTree tree;
    ParamBuilderContext context;
    FakeRing inputRing, mpxRing, tiltRing;
    int applyCalls = 0;
    std::vector<int> keyActions;
};

// Expands each first id into the ids of its whole column: 4217 becomes 4217..4316.
std::set<int> rowIds(std::initializer_list<int> firstIds) {
    std::set<int> ids;
    for (const int first : firstIds)
        for (int n = 0; n < kRows; ++n) ids.insert(first + n);
    return ids;
}

// The first set is taken by value, so the caller's own set stays as it was.
std::set<int> joined(std::set<int> a, const std::set<int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST_F(ParamBuilderTest, DeclaresEveryEntryInDisplayOrderWithItsClassAndLabel) {
    build();
    const std::vector<Entry> order = expectedOrder();
    ASSERT_EQ(order.size(), 662u);
    // ASSERT rather than EXPECT: the loop below reads the tree at every position of the expected
    // list, so the lengths must agree first.
    ASSERT_EQ(tree.size(), order.size());

    std::set<int> ids;
    for (size_t i = 0; i < order.size(); ++i) {
        const Param& param = *tree.at(i);
        SCOPED_TRACE("position " + std::to_string(i) + ", id " + std::to_string(order[i].id));
        EXPECT_EQ(param.id, order[i].id);
        EXPECT_EQ(param.typeCode, order[i].type);
        EXPECT_EQ(param.labelText(), order[i].label);
        EXPECT_EQ(param.owner, &app);
        // The breaks have no id of their own, so looking one up would say nothing about its
        // position.
        if (param.id != kNoId) {
            EXPECT_EQ(tree.indexOf(param.id), int(i));
            ids.insert(param.id);
        }
    }
    // 662 entries less the two breaks. An id declared twice would make this set smaller.
    EXPECT_EQ(ids.size(), 660u);
    EXPECT_EQ(tree.at(tree.size() - 1)->id, 11086);
    EXPECT_EQ(idsWhere([](const Param& p) { return isFloatFamily(p.typeCode); }),
              (std::set<int>{4169, 7776, 542, 458}));
}

TEST_F(ParamBuilderTest, LayoutLevelsAndColumns) {
    build();
    const std::map<int, int> levels{{10178, 0}, {10184, 1}, {11030, 1}, {11796, 2}, {11792, 2}, {10188, 1}};
    // The level is the depth of the heading: "Main" is 0, "Web interface" lies below it at 1, and
    // "GPS" at 2 belongs under the heading 11030.
    for (const auto& [id, level] : levels) EXPECT_EQ(get<PSubLevel>(id).level, level) << id;

    std::vector<int> breakColumns;
    for (size_t i = 0; i < tree.size(); ++i) {
        Param* param = tree.at(i);
        if (auto* rule = dynamic_cast<PHr*>(param)) {
            EXPECT_EQ(rule->columns, param->id == 11031 ? 4 : 1) << param->id;
        }
        // Collected in tree order, so the comparison below checks which break has which column
        // count as well as the counts.
        if (auto* lineBreak = dynamic_cast<PBr*>(param)) breakColumns.push_back(lineBreak->columns);
    }
    // The break before "Destinations" opens the four-column block.
    EXPECT_EQ(breakColumns, (std::vector<int>{4, 1}));
}

TEST_F(ParamBuilderTest, KeysAndSectionsOfEveryKeyedParameter) {
    build();
    const std::string web = "Web interface", encoder = "Velkor Tessarel Encoder", input = "Input sound card";
    std::map<int, std::pair<std::string, std::string>> expected{
        {524, {web, "WebEnab"}},
        {525, {web, "WebPort"}},
        {4121, {web, "WebWhite"}},
        {6637, {encoder, "Velkor Tessarel  version"}},
        {4016, {encoder, "Velkor Tessarel Bitrate"}},
        {6682, {encoder, "Velkor Tessarel Bitrate V2"}},
        {4169, {encoder, "Velkor Tessarel Reset packet interval"}},
        {4588, {encoder, "Velkor Tessarel Redundancy packet delay"}},
        {4589, {encoder, "Velkor Tessarel Redundancy packet overhead"}},
        {4590, {encoder, "Velkor Tessarel Rate limiter"}},
        {6679, {encoder, "Enable GPS time encoding"}},
        {6759, {encoder, "Velkor Tessarel GPS NMEA device"}},
        {6760, {encoder, "Velkor Tessarel GPS NMEA device name"}},
        {7776, {encoder, "Velkor Tessarel GPS NMEA USB timestamp reception delay"}},
        {5349, {encoder, "Password protect stream"}},
        {5350, {encoder, "Stream hash key"}},
        {11284, {encoder, "Password (unsaved)"}},
        {11286, {encoder, "Hash key (unsaved)"}},
        {9051, {input, "Device ID"}},
        {542, {input, "Gain"}},
        {457, {input, "Tilt correction - Enabled"}},
        {458, {input, "Tilt correction - RC"}},
        {10389, {input, "ScInTilt"}},
    };
    for (int n = 0; n < kRows; ++n) {
        const std::string number = std::to_string(n);
        // The row number is written without padding and starts at 0, so the keys end in 0 to 99.
        // Settings are found by these exact texts, so another numbering would lose the stored
        // rows.
        expected[4217 + n] = {encoder, "Velkor Tessarel Enabled " + number};
        expected[4317 + n] = {encoder, "Velkor Tessarel IP " + number};
        expected[4417 + n] = {encoder, "Velkor Tessarel Port " + number};
        expected[4653 + n] = {encoder, "Velkor Tessarel Interface " + number};
    }

    std::map<int, std::pair<std::string, std::string>> actual;
    for (size_t i = 0; i < tree.size(); ++i) {
        const Param& param = *tree.at(i);
        // Gathered from the whole tree instead of looking up the expected ids, so a key on an
        // entry that should have none fails too.
        if (!param.keyName.empty()) actual[param.id] = {param.groupName, param.keyName};
    }
    EXPECT_EQ(actual, expected);

    // Every entry belongs to the section it is declared in.
    const size_t webStart = size_t(tree.indexOf(10184)), encoderStart = size_t(tree.indexOf(11030)),
                 inputStart = size_t(tree.indexOf(10188));
    for (size_t i = 0; i < tree.size(); ++i) {
        const std::string& group = tree.at(i)->groupName;
        // "Software version" and "Main" come before the first section and so have no group. After
        // that each section runs up to the next start, headings, breaks and buttons included.
        const std::string want = i < webStart ? "" : i < encoderStart ? web : i < inputStart ? encoder : input;
        EXPECT_EQ(group, want) << "position " << i;
    }
}

TEST_F(ParamBuilderTest, StoredReadOnlyAndSecretParameters) {
    build();
    const std::set<int> storedSingles{524, 525, 4121, 6637, 4016, 6682, 4169, 4588, 4589, 4590,
                                      6679, 6759, 6760, 7776, 5349, 5350, 9051, 542,  457,  458};
    ASSERT_EQ(storedSingles.size(), 20u);
    const std::set<int> storedRows = rowIds({4217, 4317, 4417, 4653});
    // 20 single parameters and 4 x 100 in the rows; the row buttons are not stored.
    EXPECT_EQ(idsWhere([](const Param& p) { return p.isStored(); }), joined(storedSingles, storedRows));
    EXPECT_EQ(storedRows.size(), 400u);

    // Keys of their own, yet never written or read back.
    for (const int id : {11284, 11286, 10389}) {
        EXPECT_FALSE(paramOf(tree, id).isStored()) << id;
        EXPECT_FALSE(paramOf(tree, id).loadable.load()) << id;
    }
    EXPECT_EQ(idsWhere([](const Param& p) {
                  // The pointer form of dynamic_cast gives null for other classes, which the next
                  // line tests before asking for the password mark.
                  auto* text = dynamic_cast<const PString*>(&p);
                  return text && text->isPassword();
              }),
              (std::set<int>{11284, 11286}));

    // 5350 is in this set and also among the stored ids: whether a parameter can be edited and
    // whether it is stored are separate flags.
    EXPECT_EQ(idsWhere([](const Param& p) { return !p.editable.load(); }),
              (std::set<int>{11078, 5350, 11771, 13024, 13025, 13037, 13041}));
}

// The allow-list's check decides for every way a text comes in; a refused text leaves the list as it was.
// A destination host of bytes that no host name or address holds is refused
// before any lookup, by every writer's way in (setText and setValueText);
// every name and address that could be looked up is taken as before.
TEST_F(ParamBuilderTest, DestinationHostsOfBytesNoNameOrAddressHoldsAreRefused) {
    build();
    // Each name differs from the one before it, and the first from the empty default; a repeat
    // would give Unchanged instead of Changed.
    const char* const accepted[] = {
        "192.0.2.1", "239.255.0.1", "10.0.0.255", "127.0.0.1", "::1", "fe80::1%eth0", "::ffff:192.0.2.1",
        "2001:db8::8:800:200c:417a", "studio", "Studio.Example.COM", "my-host.lan", "my_host", "xn--bcher-kva.example",
        "localhost", "a", "0",
    };
    // The first literal is split because a hex escape takes every hex digit after it: written in
    // one piece, \xFE would swallow the b.
    const char* const refused[] = {
        ("a\xFE" "b\xC3"), "b\xC3\xA9", "a b", "a\tb", "a\x01", "a\x7F", "host/x", "[::1]", "a,b", "host;rm", "h@st",
        "\"h\"",
    };
    // The first and the last row stand for all, which shows that the check is attached along the
    // whole column.
    for (int row : {0, 99}) {
        auto& host = get<PString>(4317 + row);
        for (const char* name : accepted) {
            EXPECT_EQ(host.setValueText(0, name), SetResult::Changed) << name;
            EXPECT_EQ(host.text(), name);
        }
        // Leaves the last accepted name for a known text, so that each refusal below can be seen
        // to keep it.
        host.setText("127.0.0.1");
        for (const char* name : refused) {
            EXPECT_EQ(host.setValueText(0, name), SetResult::Rejected) << name;
            EXPECT_FALSE(host.setText(name)) << name;
            EXPECT_EQ(host.text(), "127.0.0.1") << name;
        }
    }
    // Bytes are counted from 1 and the first bad one is named: 'a' is byte 1 and 0xFE byte 2,
    // while the 0xC3 at the end is not mentioned.
    EXPECT_EQ(destinationHostFault("a\xFE" "b\xC3"),
              "byte 2 of the host is 0xFE, which no host name or address holds (a name has letters, digits, '-', "
              "'_' and '.'; an address is IPv4 or IPv6)");
    // An empty host is no fault: it is the default of a row and what a row holds after it has been
    // cleared.
    EXPECT_EQ(destinationHostFault(""), "");
}

TEST_F(ParamBuilderTest, TheWhitelistKeepsItsTextWhenTheCheckRefusesANewOne) {
    std::vector<std::string> checked;
    context.web.allowedAddresses = "127.0.0.1";
    // A non-empty answer is the reason for a refusal, an empty one means accepted. Every text that
    // arrives is noted, so the test also sees which texts were not checked.
    context.checkAllowedAddresses = [&checked](std::string_view text) {
        checked.emplace_back(text);
        return text.find("/33") != std::string_view::npos ? std::string("prefix over 32") : std::string();
    };
    build();
    auto& whitelist = get<PString>(4121);
    EXPECT_EQ(whitelist.setValueText(0, "10.0.0.0/33"), SetResult::Rejected);
    EXPECT_FALSE(whitelist.setText("127.0.0.2/33"));
    EXPECT_EQ(whitelist.text(), "127.0.0.1");
    EXPECT_EQ(whitelist.setValueText(0, "127.0.0.0/8"), SetResult::Changed);
    EXPECT_EQ(whitelist.text(), "127.0.0.0/8");
    EXPECT_EQ(whitelist.setValueText(0, "127.0.0.0/8"), SetResult::Unchanged) << "an equal text is not checked again";
    // Four texts were offered and three checked. The default given at declaration is not in the
    // list either, so it does not pass through this check.
    EXPECT_EQ(checked, (std::vector<std::string>{"10.0.0.0/33", "127.0.0.2/33", "127.0.0.0/8"}));
    // Another text parameter is not the allow-list's.
    EXPECT_EQ(get<PString>(6760).setValueText(0, "/33"), SetResult::Changed);
    EXPECT_EQ(checked.size(), 3u);
}

TEST_F(ParamBuilderTest, StaticDisplayRulesAreAppliedAtDeclaration) {
    build();
    // The host and port columns join the single ids here, while the switches and adapters of the
    // rows can be restored.
    EXPECT_EQ(idsWhere([](const Param& p) { return !p.restorable.load(); }),
              joined({525, 4121, 5350, 11284, 11286, 9051, 458}, rowIds({4317, 4417})));
    EXPECT_EQ(idsWhere([](const Param& p) { return !p.preset.load(); }), (std::set<int>{524, 525, 4121}));

    const std::map<int, std::pair<int, int>> sizes{
        {542, {60, 50}}, {458, {100, 50}}, {10251, {100, 100}}, {10389, {50, 300}}, {10390, {50, 300}}};
    for (size_t i = 0; i < tree.size(); ++i) {
        const Param& param = *tree.at(i);
        const auto found = sizes.find(param.id);
        // Every entry without a size of its own has 100 x 50; going through the whole tree also
        // finds a size set on the wrong entry.
        const std::pair<int, int> want = found == sizes.end() ? std::pair{100, 50} : found->second;
        EXPECT_EQ(std::pair(param.displayWidth.load(), param.displayHeight.load()), want) << param.id;
    }
}

TEST_F(ParamBuilderTest, DefaultsAndRanges) {
    context.web = {false, 9090, "10.1.2.0/24"};
    build();

    struct TextDefault {
        int id;
        const char* text;
    };
    // Booleans read as "0" or "1" and enumerations as the stored text of their option, not its
    // label. For the rows the first and the last id are checked, such as 4317 and 4416.
    const TextDefault texts[] = {
        {524, "0"},   {525, "9090"},  {4121, "10.1.2.0/24"}, {6637, "3"},       {4016, "320"}, {6682, "320"},
        {4588, "64"}, {4589, "4"},    {4590, "100"},         {6679, "0"},       {6759, "ByName"}, {6760, ""},
        {5349, "0"},  {5350, ""},     {457, "0"},            {11078, "4.0.1"}, {11284, ""},   {11286, ""},
        {4217, "0"},  {4316, "0"},    {4317, ""},            {4416, ""},        {4417, "8854"}, {4516, "8854"},
        {4653, "Automatic"},          {4752, "Automatic"},   {6998, "0"},
    };
    for (const auto& [id, text] : texts) EXPECT_EQ(paramOf(tree, id).getValueText(0), std::string(text)) << id;

    struct IntRange {
        int id;
        int64_t minimum, maximum, value;
    };
    // The ports are decimal fields, which would accept 0..99999 by themselves; the declaration
    // narrows them to 65535, and the destination ports start at 1 where the web port starts at 0.
    for (const auto& [id, minimum, maximum, value] :
         {IntRange{4588, 0, 255, 64}, IntRange{4589, 0, 255, 4}, IntRange{4590, 0, 500, 100},
          IntRange{6998, 0, 0, 0}, IntRange{525, 0, 65535, 9090}, IntRange{4417, 1, 65535, 8854},
          IntRange{4516, 1, 65535, 8854}}) {
        const PInt& param = get<PInt>(id);
        EXPECT_EQ(param.minimum(), minimum) << id;
        EXPECT_EQ(param.maximum(), maximum) << id;
        EXPECT_EQ(param.value(), value) << id;
    }

    struct FloatRange {
        int id;
        float minimum, maximum, value;
        int decimals;
    };
    // The gain is held as a factor, not in decibels: 1.0 is 0 dB, 31.6227766 is +30 dB and 0.25 is
    // about -12 dB.
    for (const auto& [id, minimum, maximum, value, decimals] :
         {FloatRange{4169, 0.5f, 5.0f, 5.0f, 1}, FloatRange{7776, 0.0f, 0.5f, 0.05f, 3},
          FloatRange{542, 0.25f, 31.6227766f, 1.0f, 1}}) {
        const PFloat& param = get<PFloat>(id);
        EXPECT_EQ(param.minimum(), minimum) << id;
        EXPECT_EQ(param.maximum(), maximum) << id;
        EXPECT_EQ(param.value(), value) << id;
        EXPECT_EQ(param.decimals(), decimals) << id;
    }
    EXPECT_FALSE(get<PFloatDb>(542).hasZeroStep());
    EXPECT_EQ(get<PTilt>(458).value(), 5.0f);
    // No slider exceeds what the integer records carry.
    EXPECT_LE(get<PFloatDb>(542).getStepCount(), 512.0f);

    const std::map<int, int> lengths{{11078, 32}, {4121, 1024}, {6760, 256}, {13025, 64}, {13037, 64},
                                     {13041, 64}, {5350, 32},   {11284, 128}, {11286, 32}, {4317, 64}, {4416, 64}};
    for (const auto& [id, length] : lengths) EXPECT_EQ(get<PString>(id).maxLength, length) << id;

    // The option with the value -1 comes from the context's sound card list; the builder does not
    // add one itself.
    EXPECT_EQ(get<PEnum>(9051).getSelectedValue(), -1);
    EXPECT_EQ(get<PBool>(524).style, 1);
    EXPECT_EQ(get<PBool>(4217).style, 1);
    EXPECT_EQ(get<PBool>(4316).style, 1);
    EXPECT_EQ(get<PBool>(6679).style, 0);
}

TEST_F(ParamBuilderTest, WebDefaultsComeFromTheWebSettings) {
    // The fixture leaves the web settings of the context untouched, so the values below are their
    // own defaults.
    build();
    EXPECT_EQ(paramOf(tree, 524).getValueText(0), "1");
    EXPECT_EQ(paramOf(tree, 525).getValueText(0), "8080");
    EXPECT_EQ(paramOf(tree, 4121).getValueText(0), "127.0.0.1");
}

TEST_F(ParamBuilderTest, OptionListsAreFilledAndSharedByTheEnumerations) {
    build();
    // Turned into tuples so that one comparison covers the value, the stored text and the label of
    // each option, and their order.
    auto asTuples = [](const std::vector<EnumOption>& options) {
        std::vector<std::tuple<int32_t, std::string, std::string>> out;
        for (const EnumOption& option : options) out.emplace_back(option.value, option.text, option.label);
        return out;
    };
    // The adapters are numbered from 0 here but the serial devices below from 1, each after a
    // first option of -1. Code that turns a selected value into a list position has to keep the
    // two apart.
    EXPECT_EQ(asTuples(tree.interfaceOptions),
              asTuples({{-1, "Automatic", "Automatic"}, {0, "eth0", "eth0"}, {1, "wlan0", "wlan0"}}));
    EXPECT_EQ(asTuples(tree.soundcardOptions), asTuples(context.soundcardOptions));
    EXPECT_EQ(asTuples(tree.gpsInputOptions), asTuples({{-1, "ByName", "Device given by name"},
                                                        {1, "/dev/ttyACM0", "/dev/ttyACM0"},
                                                        {2, "/dev/ttyUSB3", "/dev/ttyUSB3"}}));

    // Addresses are compared, not contents: each enumeration must point to the one shared list, so
    // a copy with equal options would fail.
    EXPECT_EQ(get<PEnum>(6637).options(), &streamVersionOptions());
    EXPECT_EQ(get<PEnum>(4016).options(), &legacyBitRateOptions());
    EXPECT_EQ(get<PEnum>(6682).options(), &bitRateOptions());
    EXPECT_EQ(get<PEnum>(6759).options(), &tree.gpsInputOptions);
    EXPECT_EQ(get<PEnum>(9051).options(), &tree.soundcardOptions);
    for (int n = 0; n < kRows; ++n) EXPECT_EQ(get<PEnum>(4653 + n).options(), &tree.interfaceOptions) << n;

    // An adapter chosen by its stored name selects its list position.
    EXPECT_EQ(paramOf(tree, 4700).setValueText(0, "wlan0"), SetResult::Changed);
    EXPECT_EQ(get<PEnum>(4700).getSelectedValue(), 1);
}

TEST_F(ParamBuilderTest, WithoutAdaptersOnlyTheAutomaticInterfaceIsOffered) {
    // Cleared before the build, since the option lists are filled from the context at that point.
    context.interfaceNames.clear();
    context.serialDevices.clear();
    context.soundcardOptions.clear();
    build();
    ASSERT_EQ(tree.interfaceOptions.size(), 1u);
    EXPECT_EQ(tree.interfaceOptions[0].value, -1);
    EXPECT_EQ(get<PEnum>(4653).getSelectedValue(), -1);
    EXPECT_EQ(tree.gpsInputOptions.size(), 1u);
    EXPECT_EQ(get<PEnum>(6759).getSelectedValue(), -1);
    // Unlike the adapter and GPS lists, this one gets no option from the builder, so with an empty
    // context there is no value to fall back on.
    EXPECT_EQ(get<PEnum>(9051).getSelectedValue(), PEnum::kExtraValue);  // nothing to select
}

TEST_F(ParamBuilderTest, ScopeDisplaysShowTheirRings) {
    build();
    const PWave& input = get<PWave>(10252);
    EXPECT_EQ(input.ring(), &inputRing);
    EXPECT_EQ(input.timeScale(), 0.025f);
    EXPECT_TRUE(input.fullRedrawOption());
    EXPECT_FALSE(input.delayedView());
    EXPECT_EQ(input.linked(), nullptr);

    const PMpx& mpx = get<PMpx>(10251);
    EXPECT_EQ(mpx.ring(), &mpxRing);
    EXPECT_EQ(mpx.timeScale(), -8192.0f);

    const PWave& tilt = get<PWave>(10389);
    const PWave& detilted = get<PWave>(10390);
    EXPECT_EQ(tilt.ring(), &tiltRing);
    EXPECT_EQ(tilt.timeScale(), 0.2f);
    EXPECT_TRUE(tilt.delayedView());
    EXPECT_EQ(tilt.clientOffset(), 0);
    // This scope shows the same ring as the input display; only its master shows the tilt ring.
    // The offset of 1 gives it read slots other than those of a scope with offset 0.
    EXPECT_EQ(detilted.ring(), &inputRing);
    EXPECT_EQ(detilted.linked(), &tilt);
    EXPECT_EQ(detilted.clientOffset(), 1);
    EXPECT_TRUE(detilted.delayedView());
    for (const PWave* scope : {&input, &tilt, &detilted}) EXPECT_EQ(scope->secondRing(), nullptr);

    // Displays exist before their capture does.
    ParamTree empty(&app);
    // A default context has null captures. The build must accept them and leave the displays
    // without a ring.
    buildParameters(empty, ParamBuilderContext{});
    EXPECT_EQ(paramOf<PWave>(empty, 10252).ring(), nullptr);
}

TEST_F(ParamBuilderTest, RowButtonsMoveRowsAndApplyTheSettings) {
    build();
    ASSERT_TRUE(get<PString>(4317).setText("10.0.0.1"));
    ASSERT_TRUE(get<PString>(4317 + 99).setText("10.0.0.99"));

    // The new row is put in at the button's own place: the host moves from row 0 to row 1, row 0
    // becomes empty, and the count goes from 0 to 1.
    get<PButton>(11815).press();  // "+" on row 0
    EXPECT_EQ(get<PString>(4318).text(), "10.0.0.1");
    EXPECT_EQ(get<PString>(4317).text(), "");
    EXPECT_EQ(get<PInt>(6998).value(), 1);
    EXPECT_EQ(applyCalls, 1);

    get<PButton>(11915 + 99).press();  // "-" on row 99 empties it
    EXPECT_EQ(get<PString>(4317 + 99).text(), "");
    EXPECT_EQ(get<PInt>(6998).value(), 0);
    EXPECT_EQ(applyCalls, 2);

    // Removing at a count of 0 must not make it negative. The settings are still applied, because
    // the rows have changed.
    get<PButton>(11916).press();  // "-" on row 1 removes the moved host; the count stays at 0
    EXPECT_EQ(get<PString>(4318).text(), "");
    EXPECT_EQ(get<PInt>(6998).value(), 0);
    EXPECT_EQ(applyCalls, 3);

    // A disabled button does nothing.
    get<PButton>(11815 + 50).setEnabled(false);
    get<PButton>(11815 + 50).press();
    EXPECT_EQ(applyCalls, 3);
    EXPECT_TRUE(keyActions.empty());
}

TEST_F(ParamBuilderTest, KeyButtonsCallTheKeyActionWithTheirId) {
    build();
    get<PButton>(11285).press();
    get<PButton>(11287).press();
    // Both buttons share one action and are told apart by the id passed to it. Neither of them
    // applies the stream settings.
    EXPECT_EQ(keyActions, (std::vector<int>{11285, 11287}));
    EXPECT_EQ(applyCalls, 0);
}

TEST(ParamBuilderContextTest, ButtonsKeepTheirActionsAfterTheContextIsGone) {
    Application app;
    ParamTree tree(&app);
    // Shared with the callbacks, each of which holds its own reference, so the vector outlives the
    // block in which they are made.
    auto calls = std::make_shared<std::vector<int>>();
    {
        ParamBuilderContext context;
        context.applyStreamSettings = [calls] { calls->push_back(0); };
        context.keyAction = [calls](int id) { calls->push_back(id); };
        buildParameters(tree, context);
    }
    // The context is destroyed by now, so a button that kept a reference to it instead of its own
    // copy of the function would call into dead memory.
    paramOf<PButton>(tree, 11815).press();
    paramOf<PButton>(tree, 11287).press();
    EXPECT_EQ(*calls, (std::vector<int>{0, 11287}));

    // Without the seams the buttons still work on the rows.
    ParamTree bare(&app);
    buildParameters(bare, ParamBuilderContext{});
    // Calling an empty std::function throws, so the buttons must test for one first. The row
    // change and the count do not depend on the callback.
    paramOf<PButton>(bare, 11815).press();
    paramOf<PButton>(bare, 11285).press();
    EXPECT_EQ(paramOf<PInt>(bare, 6998).value(), 1);
}

TEST_F(ParamBuilderTest, DisplayTexts) {
    build();
    ASSERT_TRUE(get<PInt>(4588).setValue(51));
    struct Case {
        int id;
        int t;
        const char* text;  // null: no text
    };
    // The label stands before the bar and the value after it. Rules and buttons have no value and
    // end with the bar, while the sub-level heading is the label alone.
    const Case cases[] = {
        {4588, 0, "Error correction size / Delay|51 packets"},
        {4588, 1, "Error correction|51 packets"},
        {4588, 2, nullptr},
        {4589, 0, "Error correction overhead|4 packets"},
        {4590, 0, "Limit rate below|100 kbit/s"},
        {4169, 0, "Keyframe interval|5.0 sec"},
        {4169, 1, "Keyframe|5.0 sec"},
        {7776, 0, "USB reception delay|0.050"},
        {542, 0, "Input gain|0.0"},  // decibels
        {458, 0, "RC|DISABLED"},
        {6637, 0, "Version|Version 4"},
        {524, 0, "Enable web interface|YES"},
        {6679, 0, "Enable GPS time encoding|NO"},
        {6998, 0, "Number of active outputs|0"},
        {4121, 0, "Whitelist|127.0.0.1"},
        {11078, 0, "Software version|4.0.1"},
        {6682, 0, "Bitrate|320 kbit/s (standard)"},
        {11031, 0, "Destinations|"},
        {10178, 0, "Main"},
        {11815, 0, "+|"},
        {11915, 0, "-|"},
        {11285, 0, "Password to hash|"},
        {11287, 0, "Activate hash|"},
        {4417, 0, "Port|8854"},
        {4653, 0, "NIC|Automatic"},
        {4217, 0, "On|NO"},
        {11031, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Compared before the next call, since the text lies in the scratch space of client 2,
        // which the following row uses again.
        const char* text = paramOf(tree, c.id).getDisplayText(2, c.t);
        if (!c.text) {
            EXPECT_EQ(text, nullptr) << c.id << " template " << c.t;
        } else {
            // Stops at a missing text, so the failure names the id and the template.
            ASSERT_NE(text, nullptr) << c.id << " template " << c.t;
            EXPECT_STREQ(text, c.text) << c.id << " template " << c.t;
        }
    }

    ASSERT_TRUE(get<PBool>(524).setValue(false));
    EXPECT_STREQ(paramOf(tree, 524).getDisplayText(2, 0), "Enable web interface|NO");
    // The break has no id, so it is reached through its neighbour: it stands directly before
    // "Destinations". Its text is empty but not null, as it does have a template.
    const char* lineBreak = tree.at(size_t(tree.indexOf(11031) - 1))->getDisplayText(2, 0);
    ASSERT_NE(lineBreak, nullptr);
    EXPECT_STREQ(lineBreak, "");

    // Typed secrets never reach a display text.
    ASSERT_TRUE(get<PString>(11284).setText("hunter2"));
    EXPECT_STREQ(paramOf(tree, 11284).getDisplayText(2, 0), "New password|");
}

TEST_F(ParamBuilderTest, DeclaresIntoAnEmptyTreeOnly) {
    build();
    const size_t size = tree.size();
    EXPECT_THROW(build(), std::logic_error);
    EXPECT_EQ(tree.size(), size);
    // "Automatic" and two adapters. A second build that had got as far as adding its options
    // before it threw would leave more than three.
    EXPECT_EQ(tree.interfaceOptions.size(), 3u);
}

}  // namespace
