// SPDX-License-Identifier: GPL-3.0-or-later
// The records of the controls, word for word, over a small tree with one
// parameter per handled type code.
#include "web/server/WidgetRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "tests/web/support/RecordChain.h"
#include "tests/web/support/RecordingUpdateServices.h"
#include "web/server/WebClientChange.h"

namespace {

using recordtest::RecordingUpdateServices;
using recordtest::runEntry;
using Words = std::vector<uint16_t>;

// The bytes of a text as the ints of an entry.
std::vector<int32_t> withText(std::vector<int32_t> ints, const std::string& text) {
    // The byte is read as unsigned, so 0xB5 is pushed as 181. As a signed char it would become
    // -75, a code the text fields refuse.
    for (unsigned char c : text) ints.push_back(c);
    return ints;
}

// The enums are given the address of this table, so it has to outlive every fixture. No option
// carries 77 or 0, which the choice test relies on.
const std::vector<EnumOption> kOptions{{1, "one", "One"}, {2, "two", "Two"}, {3, "three", "Three"}};

// One parameter per handled type code, together with the services that note what the entries
// cause. The tree owns the parameters and the raw pointers only give typed access to them, so they
// hold as long as the tree does. The button's callback captures this, so a fixture must not be
// copied or moved once built.
struct Fixture {
    Fixture() {
        checkBox = tree.add(std::make_unique<PBool>(&app, 100, true, 0));
        checkBox->addTemplate("Check|%s");
        switchParam = tree.add(std::make_unique<PBool>(&app, 101, true, 1));
        switchParam->addTemplate("Switch|%s");
        fine = tree.add(std::make_unique<PFloat>(&app, 102, 0.0f, 100.0f, 25.0f, 3));
        fine->addTemplate("Fine|%.3f units");
        gain = tree.add(std::make_unique<PFloatDb>(&app, 103, 0.25f, 31.6227766f, 1.0f, 1));
        gain->addTemplate("Gain|%.1f dB");
        tilt = tree.add(std::make_unique<PTilt>(&app, 104, 5.0f));
        tilt->addTemplate("RC|%f");
        delay = tree.add(std::make_unique<PInt>(&app, 105, 0, 255, 4));
        delay->addTemplate("Error correction size / Delay|%d packets");
        hex = tree.add(std::make_unique<PInt>(&app, 106, 0, 0xFFFFFFFFll, 0));
        hex->addTemplate("Hex|%d");
        // The parameter is still a PInt; only the code is changed, and with it the entry is read
        // as hexadecimal text and answered with record 12 instead of the slider's record 10.
        hex->typeCode = 9;
        port = tree.add(std::make_unique<PDec>(&app, 600, 8080));
        port->addTemplate("Port|%d");
        choice = tree.add(std::make_unique<PEnum>(&app, 7, &kOptions, 1, true));
        choice->addTemplate("Choice|%s");
        choice12 = tree.add(std::make_unique<PEnum>(&app, 108, &kOptions, 1));
        // Codes 12 and 13 are set by hand on plain enums, since the code picks the record: 12
        // gives record 15 and 13 gives record 17.
        choice12->typeCode = 12;
        choice13 = tree.add(std::make_unique<PEnum>(&app, 109, &kOptions, 1));
        choice13->typeCode = 13;
        heading = tree.add(std::make_unique<PSubLevel>(&app, 110, "Main", 0));
        rule = tree.add(std::make_unique<PHr>(&app, 111, "Rule", 1));
        text = tree.add(std::make_unique<PString>(&app, 112, 1024, "abc"));
        text->addTemplate("Name|%s");
        button = tree.add(std::make_unique<PButton>(&app, 113, [this](PButton&) { ++presses; }));
        button->addTemplate("Go|");
        errors = tree.add(std::make_unique<PVelkorKoekError>(&app, 11086));
        receiver = tree.add(std::make_unique<PReceiver>(&app, 115));
        scope = tree.add(std::make_unique<PWave>(&app, 116, nullptr, 0.025f, nullptr, true));
        lineBreak = tree.add(std::make_unique<PBr>(&app, 2));
    }

    Application app;
    // Has to stay below app, because members are built in the order of declaration and the tree
    // takes the address of app.
    ParamTree tree{&app};
    PBool* checkBox;
    PBool* switchParam;
    PFloat* fine;
    PFloatDb* gain;
    PTilt* tilt;
    PInt* delay;
    PInt* hex;
    PDec* port;
    PEnum* choice;
    PEnum* choice12;
    PEnum* choice13;
    PSubLevel* heading;
    PHr* rule;
    PString* text;
    PButton* button;
    PVelkorKoekError* errors;
    PReceiver* receiver;
    PWave* scope;
    PBr* lineBreak;
    // Counts the runs of the button's callback, which tells a press that ran from one that was
    // merely answered with a record.
    int presses = 0;
    RecordingUpdateServices services;

    // An entry is the id, three ints, a force flag at integer 4 and then, if the client sends a
    // value, the value from integer 5 on. The services are shared by all runs of a fixture, so
    // marks and press numbers add up within one test.
    Words run(Param& p, std::vector<int32_t> ints, int client = 0) { return runEntry(p, std::move(ints), services, client); }
};

class WidgetRecordsTest : public ::testing::Test {
protected:
    // The test framework builds a new object for each test, so marks, presses and change flags
    // start afresh every time.
    Fixture f;
};

// Two bytes share a word, the first one in the high half: "AB" is 0x41 and 0x42 and gives 0x4142.
// A last single byte is padded with a zero below it, so the C of "ABC" becomes 0x4300.
TEST(PackTextWords, PairsBytesHighFirstAndPadsOddTexts) {
    struct Case {
        std::string text;
        Words words;
    } cases[] = {
        {"", {}},
        {"AB", {0x4142}},
        {"ABC", {0x4142, 0x4300}},
        {std::string("0 \xB5s", 4), {0x3020, 0xB573}},
        {std::string("4 \xB5", 3), {0x3420, 0xB500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The filler makes a stray write visible: the longest case fills two of the eight words,
        // and the word right behind the text must still hold 0xEEEE.
        Words out(8, 0xEEEE);
        EXPECT_EQ(web::packTextWords(c.text, out.data()), c.words.size());
        EXPECT_EQ(Words(out.begin(), out.begin() + long(c.words.size())), c.words);
        EXPECT_EQ(out[c.words.size()], 0xEEEE);
    }
}

// Three kinds of change are pending at once, value, enabled and active. The call has to clear all
// of them for the client; stopping at the first hit would leave the others to cause needless
// records later.
TEST(WebClientChange, TakesAllThreeBytesOfOneClientOnly) {
    Application app;
    PBool p(&app, 1, false);
    p.raiseChangeFlags();
    p.setEnabled(false);
    p.setActive(false);
    EXPECT_TRUE(web::takeWebClientChange(p, 5));
    // False already on the second call, which shows that the first one took all three changes and
    // not just one of them.
    EXPECT_FALSE(web::takeWebClientChange(p, 5));
    // Client 6 still finds each change, because every client has its own flags.
    EXPECT_TRUE(p.takeStateChanged(6));
    EXPECT_TRUE(p.takeActiveChanged(6));
    EXPECT_TRUE(p.takeChanged(6));
    // One kind of change is enough for a true result; the value and the enabled state have not
    // moved since the last take.
    p.setActive(true);
    EXPECT_TRUE(web::takeWebClientChange(p, 5));
    // Client 32 gets false although a change has just been raised for client 5 to see.
    EXPECT_FALSE(web::takeWebClientChange(p, 31 + 1));
}

// The table amounts to active and webVisible and (enabled or not hideWhenDisabled). A disabled
// parameter thus stays visible, as in {1, 0, 0, 1}, until hideWhenDisabled is set as well, as in
// {1, 0, 1, 1}.
TEST(WebClientChange, VisibilityFollowsTheFourFlags) {
    struct Case {
        uint8_t active, enabled, hideWhenDisabled, webVisible;
        bool visible;
    } cases[] = {
        {1, 1, 0, 1, true},  {0, 1, 0, 1, false}, {1, 0, 0, 1, true},  {1, 0, 1, 1, false},
        {1, 1, 1, 1, true},  {1, 1, 0, 0, false}, {0, 0, 1, 0, false},
    };
    Application app;
    PBool p(&app, 1, false);
    for (const auto& c : cases) {
        p.active.store(c.active);
        p.enabled.store(c.enabled);
        p.hideWhenDisabled.store(c.hideWhenDisabled);
        p.webVisible.store(c.webVisible);
        // The flags are cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(web::isWebVisible(p), c.visible) << int(c.active) << int(c.enabled) << int(c.hideWhenDisabled)
                                                   << int(c.webVisible);
    }
}

TEST_F(WidgetRecordsTest, SwitchAndCheckBox) {
    // The record repeats the id and the three ints after it, then gives enabled, visible and the
    // value, and closes with 9999. Its second word is the total number of words less 4: ten words
    // give 6.
    EXPECT_EQ(f.run(*f.switchParam, {101, 0, 0, 0, 1}), (Words{16, 6, 101, 0, 0, 0, 1, 1, 1, 9999}));
    // The words are 16 bits wide, so the -1 at integer 3 comes back as 0xFFFF while 5000 passes
    // unchanged.
    EXPECT_EQ(f.run(*f.checkBox, {100, 2, 5000, -1, 1}), (Words{11, 6, 100, 2, 5000, 0xFFFF, 1, 1, 1, 9999}));
    // Forcing a record is not a change by the user; only entries that bring a value are marked.
    EXPECT_EQ(f.services.marks, 0);
    // Any non-zero value is yes; a value always gets its record and marks.
    for (int32_t v : {0, 2, -1}) {
        const Words record = f.run(*f.checkBox, {100, 0, 0, 0, 0, v});
        ASSERT_EQ(record.size(), 10u);
        EXPECT_EQ(record[8], v != 0 ? 1 : 0);
        // The stored value is checked as well as the record, so a record that merely echoed the
        // input would fail. The last round sends -1 and leaves the box on, which the read-only
        // part below builds on.
        EXPECT_EQ(f.checkBox->value(), v != 0);
    }
    EXPECT_EQ(f.services.marks, 3);
    // Read only: nothing stored, the record and the marking all the same.
    f.checkBox->editable.store(0);
    // The client sent 0 but the record answers with 1, so a page that already shows the new state
    // is set back to what the parameter holds.
    EXPECT_EQ(f.run(*f.checkBox, {100, 0, 0, 0, 0, 0}), (Words{11, 6, 100, 0, 0, 0, 1, 1, 1, 9999}));
    EXPECT_TRUE(f.checkBox->value());
    EXPECT_EQ(f.services.marks, 4);
}

TEST_F(WidgetRecordsTest, RecordsOnlyWhenForcedValuedOrChangedForTheClient) {
    // The forced record leaves nothing pending for client 0, which is why the unforced entry after
    // it gets no answer.
    f.run(*f.checkBox, {100, 0, 0, 0, 1});
    EXPECT_TRUE(f.run(*f.checkBox, {100, 0, 0, 0, 0}).empty());
    // Set by client 3: its own change is taken with its record, client 4 sees it once.
    EXPECT_FALSE(f.run(*f.checkBox, {100, 0, 0, 0, 0, 0}, 3).empty());
    EXPECT_TRUE(f.run(*f.checkBox, {100, 0, 0, 0, 0}, 3).empty());
    // Client 4 sent no value and forces nothing; the change made through client 3 is the only
    // reason for this record, and it carries the new value 0.
    EXPECT_EQ(f.run(*f.checkBox, {100, 0, 0, 0, 0}, 4), (Words{11, 6, 100, 0, 0, 0, 1, 1, 0, 9999}));
    EXPECT_TRUE(f.run(*f.checkBox, {100, 0, 0, 0, 0}, 4).empty());
    // Disabling counts as a change; the record says so.
    f.checkBox->setEnabled(false);
    // Only the enabled word has dropped to 0. The visible word stays 1, since a disabled box is
    // still shown unless it is set to hide.
    EXPECT_EQ(f.run(*f.checkBox, {100, 0, 0, 0, 0}, 4), (Words{11, 6, 100, 0, 0, 0, 0, 1, 0, 9999}));
}

TEST_F(WidgetRecordsTest, IntegerSliderRecord) {
    // Value text "4 packets", number text "4", both halves of S, P and Q.
    EXPECT_EQ(f.run(*f.delay, {105, 0, 0, 0, 1}),
              (Words{10, 19, 105, 0, 0, 0, 1, 1, 255, 0, 4, 0, 4, 0, 9, 13344, 28769, 25451, 25972, 29440, 1, 13312,
                     9999}));
    // P follows setValue while Q keeps the position reached by the restore. After the preset 200
    // is restored and 16 is set again, P reads 16, 0 and Q reads 200, 0.
    f.delay->setValue(16);
    f.delay->setPresetValue(200);
    f.delay->restore(RestoreKind::Preset);
    f.delay->setValue(16);
    const auto chain = recordchain::read(f.run(*f.delay, {105, 0, 0, 0, 0}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(chain.records.size(), 1u);
    const Words& payload = chain.records[0].payload;
    EXPECT_EQ(chain.records[0].length, 19);
    // The payload starts at the fifth word of the record, behind the code, the length, the id and
    // the first repeated int. Words 4 to 9 of it are therefore S, P and Q, each with its low half
    // first.
    EXPECT_EQ(Words(payload.begin() + 4, payload.begin() + 10), (Words{255, 0, 16, 0, 200, 0}));
}

TEST_F(WidgetRecordsTest, FloatSliderCarriesHighHalves) {
    // 0..100 with three decimals: 100000 steps; 25.0 is step 25000.
    const auto chain = recordchain::read(f.run(*f.fine, {102, 0, 0, 0, 1}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    const Words& payload = chain.records.at(0).payload;
    // 100000 does not fit 16 bits: it is 1 * 65536 + 34464, sent as 34464, 1. The value and its
    // reference are both at step 25000, whose high half is 0.
    EXPECT_EQ(Words(payload.begin() + 4, payload.begin() + 10), (Words{34464, 1, 25000, 0, 25000, 0}));
}

TEST_F(WidgetRecordsTest, TiltRecordHasNoNumberTextAndKeepsTheMicroSign) {
    f.tilt->setValue(-0.02485f);  // "-24850 \xB5s": the blank and the micro sign share a word
    const auto chain = recordchain::read(f.run(*f.tilt, {104, 0, 0, 0, 1}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    const auto& record = chain.records.at(0);
    const Words& payload = record.payload;
    // Payload word 10 is the byte count of the value text, not its word count. "-24850 \xB5s" has
    // 9 bytes, which take 5 words, the last one padded: 0x7300.
    const size_t l1 = payload.at(10);
    EXPECT_EQ(l1, 9u);
    const size_t w1 = (l1 + 1) / 2;
    // 13 is what remains besides the text: ten words up to Q, the two length words and the closing
    // 9999. A number text would add its own words on top.
    EXPECT_EQ(record.length, w1 + 13);
    EXPECT_EQ(Words(payload.begin() + 4, payload.begin() + 6), (Words{10000, 0}));
    EXPECT_EQ(Words(payload.begin() + 11, payload.begin() + 11 + long(w1)),
              (Words{0x2D32, 0x3438, 0x3530, 0x20B5, 0x7300}));
    EXPECT_EQ(payload.back(), 0);  // the number text's length
}

// Integer 5 chooses the form: 1 is a position in two halves, 2 a typed text, and any other mode is
// refused. A refused entry leaves the old value but is still marked and answered.
TEST_F(WidgetRecordsTest, SliderValuesAreCheckedBeforeTheyAreStored) {
    struct Case {
        const char* what;
        // An expected 4 means the entry was refused, as 4 is set before each case. The odd codes
        // would turn into digits if they were cut to a byte: 306 is 256 + 50, the code of '2', and
        // -208 + 256 is 48, the code of '0'. Both texts would then read "20", a valid value, so
        // the range check has to come before the cut.
        std::vector<int32_t> values;  // from integer 5 on
        int64_t expected;
    } cases[] = {
        {"halves 5, 0", {1, 5, 0}, 5},
        {"the last step", {1, 255, 0}, 255},
        {"halves 65535, 65535 are -1", {1, 65535, 65535}, 4},
        {"above the step count", {1, 256, 0}, 4},
        {"high half 1 is 65536", {1, 0, 1}, 4},
        {"a missing high half reads 0", {1, 7}, 7},
        {"no halves read 0", {1}, 0},
        {"typed 12", {2, '1', '2'}, 12},
        {"typed with blanks", {2, ' ', '4', '2', ' '}, 4},
        {"typed 12ab", {2, '1', '2', 'a', 'b'}, 4},
        {"typed abc", {2, 'a', 'b', 'c'}, 4},
        {"typed above the maximum", {2, '2', '5', '6'}, 4},
        {"a code above 255 refuses the text", {2, 306, '0'}, 4},
        {"a negative code refuses the text", {2, '2', -208}, 4},
        {"a zero inside refuses the text", {2, '9', 0, '9'}, 4},
        {"zeros at the end end it", {2, '9', 0, 0}, 9},
        {"typed nothing", {2}, 4},
        {"mode 3", {3, 9, 0}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this reset a refused entry would keep the value of the case before it, and the
        // expected values would depend on the order of the table.
        f.delay->setValue(4);
        const int marks = f.services.marks;
        std::vector<int32_t> ints{105, 0, 0, 0, 0};
        ints.insert(ints.end(), c.values.begin(), c.values.end());
        const auto chain = recordchain::read(f.run(*f.delay, ints));
        EXPECT_EQ(f.delay->value(), c.expected);
        // The marking counts entries with a value, whether or not the value was accepted.
        EXPECT_EQ(f.services.marks, marks + 1);
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(chain.records.size(), 1u);
        // Word 6 is the low half of P. The expected values all lie within 0 to 255, so the high
        // half need not be read.
        EXPECT_EQ(chain.records[0].payload.at(6), uint16_t(c.expected));  // the record shows what holds
    }
}

TEST_F(WidgetRecordsTest, FloatSlidersTakePositionsAndTexts) {
    EXPECT_FALSE(f.run(*f.fine, {102, 0, 0, 0, 0, 1, 34464, 1}).empty());  // 100000 steps: the end
    EXPECT_FLOAT_EQ(f.fine->value(), 100.0f);
    f.run(*f.fine, {102, 0, 0, 0, 0, 2, '1', '2', '.', '5'});
    // A typed text is taken as the value itself, not as a step number.
    EXPECT_FLOAT_EQ(f.fine->value(), 12.5f);
    // The text "nan" would pass a plain float parser, so it has to be refused by its result; 12.5
    // from the entry before must survive.
    f.run(*f.fine, {102, 0, 0, 0, 0, 2, 'n', 'a', 'n'});
    EXPECT_FLOAT_EQ(f.fine->value(), 12.5f);
    // The tilt reads typed texts in microseconds.
    f.run(*f.tilt, withText({104, 0, 0, 0, 0, 2}, "-1000"));
    EXPECT_NEAR(f.tilt->value(), -0.001f, 1e-7f);
    f.run(*f.gain, withText({103, 0, 0, 0, 0, 2}, "6"));
    // The text is in decibels but the parameter stores a factor: 6 dB is 10^(6/20), about 1.995.
    // The check turns the factor back into decibels.
    EXPECT_NEAR(20.0 * std::log10(f.gain->value()), 6.0, 0.01);
}

TEST_F(WidgetRecordsTest, PositionsThatCannotBeShownSendZero) {
    // Turning a NaN into an integer is undefined in C++, so the position has to be decided before
    // any conversion. Here it becomes 0, 0.
    f.fine->setValue(NAN);
    const auto chain = recordchain::read(f.run(*f.fine, {102, 0, 0, 0, 1}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    const Words& payload = chain.records.at(0).payload;
    EXPECT_EQ(Words(payload.begin() + 6, payload.begin() + 8), (Words{0, 0}));
    // Far beyond int32 steps.
    f.fine->setValue(1e30f);
    const auto far = recordchain::read(f.run(*f.fine, {102, 0, 0, 0, 1}));
    EXPECT_EQ(Words(far.records.at(0).payload.begin() + 6, far.records.at(0).payload.begin() + 8), (Words{0, 0}));
}

TEST_F(WidgetRecordsTest, DecimalField) {
    // In the text fields integer 5 only says that a text was sent, and the text begins at integer
    // 6. The record has no length word for its text: "12345" takes three words, and the length 8
    // is 5 plus those three.
    EXPECT_EQ(f.run(*f.port, withText({600, 0, 120, 24, 0, 0}, "12345")),
              (Words{13, 8, 600, 0, 120, 24, 1, 1, 0x3132, 0x3334, 0x3500, 9999}));
    // A leading '+' and leading zeros are accepted, while leading blanks are not. Thirteen digits
    // still pass when the number they form is in range, so the check is on the value and not on
    // the length of the text.
    struct Case {
        std::string typed;
        int64_t expected;
    } cases[] = {
        // Only a whole number within the range is stored; anything else leaves the value.
        {"  42", 12345}, {"+42", 42}, {"42abc", 12345}, {"abc", 12345}, {"", 12345}, {"0000000000042", 42},
        {"8O80", 12345},
        {"-7", 12345},            // below the range
        {"123456", 12345},        // above it
        {"99999999999", 12345},   // above it too
        {"99999", 99999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Every refused case has to show exactly this value again; 12345 is also none of the
        // accepted results.
        f.port->setValue(12345);
        const auto chain = recordchain::read(f.run(*f.port, withText({600, 0, 0, 0, 0, 0}, c.typed)));
        EXPECT_EQ(f.port->value(), c.expected);
        ASSERT_TRUE(chain.ok()) << chain.error;
        const std::string shown = std::to_string(c.expected);
        EXPECT_EQ(chain.records.at(0).length, 5 + (shown.size() + 1) / 2);
    }
    f.port->setValue(8080);
    EXPECT_EQ(f.run(*f.port, {600, 0, 0, 0, 1}), (Words{13, 7, 600, 0, 0, 0, 1, 1, 0x3830, 0x3830, 9999}));
    // setValue does not apply the range check of typed texts, so a negative number can be stored
    // this way. It is shown with its sign: "-10" becomes 0x2D31, 0x3000.
    f.port->setValue(-10);
    EXPECT_EQ(f.run(*f.port, {600, 0, 0, 0, 1}), (Words{13, 7, 600, 0, 0, 0, 1, 1, 0x2D31, 0x3000, 9999}));
}

TEST_F(WidgetRecordsTest, HexadecimalField) {
    // This field is more lenient than the decimal one. Blanks and a 0x prefix are skipped, reading
    // stops at the first character that is no hex digit, so "12G4" is 0x12 or 18, and an empty
    // text is 0. "-1" and anything too large end at the maximum. The answer is in capitals without
    // a prefix.
    struct Case {
        std::string typed;
        int64_t expected;
        Words text;
    } cases[] = {
        {"1F", 31, {0x3146}},
        {"ab", 171, {0x4142}},
        {" 0x7", 7, {0x3700}},
        {"12G4", 18, {0x3132}},
        {"", 0, {0x3000}},
        {"-1", 0xFFFFFFFFll, {0x4646, 0x4646, 0x4646, 0x4646}},
        {"123456789", 0xFFFFFFFFll, {0x4646, 0x4646, 0x4646, 0x4646}},
        {"1000", 4096, {0x3130, 0x3030}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // None of the cases expects 5, so each one proves that a value was really stored.
        f.hex->setValue(5);
        Words expected{12, uint16_t(5 + c.text.size()), 106, 0, 0, 0, 1, 1};
        expected.insert(expected.end(), c.text.begin(), c.text.end());
        expected.push_back(9999);
        EXPECT_EQ(f.run(*f.hex, withText({106, 0, 0, 0, 0, 0}, c.typed)), expected);
        EXPECT_EQ(f.hex->value(), c.expected);
    }
    // A code outside 0-255, or a zero inside, refuses the text; zeros at its end end it.
    f.run(*f.hex, {106, 0, 0, 0, 0, 0, 65, 256, 66});
    EXPECT_EQ(f.hex->value(), 4096);
    f.run(*f.hex, {106, 0, 0, 0, 0, 0, 65, 0, 66});
    EXPECT_EQ(f.hex->value(), 4096);
    f.run(*f.hex, {106, 0, 0, 0, 0, 0, 65, 0});
    EXPECT_EQ(f.hex->value(), 10);
    // Stored some other way: all 64 bits are shown.
    f.hex->setValue(-1);
    const Words record = f.run(*f.hex, {106, 0, 0, 0, 1});
    // Sixteen digits fill eight words, and 5 + 8 gives the length 13.
    EXPECT_EQ(record.at(1), 13);
}

TEST_F(WidgetRecordsTest, TextField) {
    EXPECT_EQ(f.run(*f.text, {112, 0, 0, 0, 1}), (Words{14, 7, 112, 0, 0, 0, 1, 1, 0x6162, 0x6300, 9999}));
    EXPECT_EQ(f.run(*f.text, {112, 0, 0, 0, 0, 0, 67, 79, 77, 51}),
              (Words{14, 7, 112, 0, 0, 0, 1, 1, 0x434F, 0x4D33, 9999}));
    EXPECT_EQ(f.text->text(), "COM3");
    // A code outside 0-255, or a zero inside, refuses the text; zeros at its end end it.
    f.run(*f.text, {112, 0, 0, 0, 0, 0, 65, 322, -191});
    EXPECT_EQ(f.text->text(), "COM3");
    f.run(*f.text, {112, 0, 0, 0, 0, 0, 65, 0, 66});
    EXPECT_EQ(f.text->text(), "COM3");
    f.run(*f.text, {112, 0, 0, 0, 0, 0, 65, 0, 0});
    EXPECT_EQ(f.text->text(), "A");
    // A line break would add lines to the settings file: refused.
    f.run(*f.text, withText({112, 0, 0, 0, 0, 0}, "x\r\ny"));
    EXPECT_EQ(f.text->text(), "A");
    // Integer 5 is there but no text follows, which is a valid entry and clears the field. An
    // entry ending at integer 4 would leave it alone. With no text words the record has its
    // shortest length, 5.
    EXPECT_EQ(f.run(*f.text, {112, 0, 0, 0, 0, 0}), (Words{14, 5, 112, 0, 0, 0, 1, 1, 9999}));
    EXPECT_EQ(f.text->text(), "");
    // Six entries brought a text, three of them refused, and each is marked; the forced one at the
    // start is not.
    EXPECT_EQ(f.services.marks, 6);
    // A password is stored as it comes and never sent back.
    f.text->password.store(1);
    EXPECT_EQ(f.run(*f.text, withText({112, 0, 0, 0, 0, 0}, "secret")), (Words{14, 5, 112, 0, 0, 0, 1, 1, 9999}));
    EXPECT_EQ(f.text->text(), "secret");
}

TEST_F(WidgetRecordsTest, Choices) {
    // The entry and the record carry the value of the option, not its index, as a low and a high
    // half.
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 2, 0}), (Words{15, 5, 7, 0, 1, 1, 2, 0, 9999}));
    EXPECT_EQ(f.choice->getSelectedValue(), 2);
    // No option carries 77: refused, where it would quietly select the default.
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 77, 0}), (Words{15, 5, 7, 0, 1, 1, 2, 0, 9999}));
    // -9999 only while the extra item is active.
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 55537, 65535}), (Words{15, 5, 7, 0, 1, 1, 2, 0, 9999}));
    // The text makes the extra item active, and from now on -9999 is a valid choice.
    f.choice->setValueText(0, "unknown");
    ASSERT_TRUE(f.choice->isExtraActive());
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 55537, 65535}), (Words{15, 5, 7, 0, 1, 1, 55537, 65535, 9999}));
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 3}), (Words{15, 5, 7, 0, 1, 1, 3, 0, 9999}));  // hi missing: 0
    // Five entries carried a value; the two refused ones count too.
    EXPECT_EQ(f.services.marks, 5);
    EXPECT_EQ(f.run(*f.choice12, {108, 0, 0, 0, 1})[0], 15);
    EXPECT_EQ(f.run(*f.choice13, {109, 0, 0, 0, 1})[0], 17);
    // A read-only choice answers with what it holds, which is still 3 from the entry with the
    // missing high half.
    f.choice->editable.store(0);
    EXPECT_EQ(f.run(*f.choice, {7, 0, 0, 0, 0, 1, 0}), (Words{15, 5, 7, 0, 1, 1, 3, 0, 9999}));
}

TEST_F(WidgetRecordsTest, HeadingsFollowTheirStateAlone) {
    // The ints 5 and 6 stand where other types take a value. A heading ignores them: they change
    // nothing and are not marked.
    EXPECT_EQ(f.run(*f.heading, {110, 1, 0, 0, 1, 5, 6}), (Words{25, 3, 110, 1, 1, 1, 9999}));
    EXPECT_EQ(f.run(*f.rule, {111, 0, 0, 0, 1}), (Words{25, 3, 111, 0, 1, 1, 9999}));
    EXPECT_EQ(f.services.marks, 0);
    f.heading->raiseChangeFlags();
    f.heading->setActive(false);
    // Value and active changes are pending here, but the heading looks at the enabled change alone
    // and writes nothing.
    EXPECT_TRUE(f.run(*f.heading, {110, 0, 0, 0, 0}).empty());
    f.heading->setEnabled(false);
    // The record shows the state as it is now, so the inactive state set earlier appears together
    // with the disabled one.
    EXPECT_EQ(f.run(*f.heading, {110, 0, 0, 0, 0}), (Words{25, 3, 110, 0, 0, 0, 9999}));
    EXPECT_TRUE(f.run(*f.heading, {110, 0, 0, 0, 0}).empty());
    EXPECT_TRUE(f.heading->takeChanged(0));  // value and active bytes left alone
    EXPECT_TRUE(f.heading->takeActiveChanged(0));
}

TEST_F(WidgetRecordsTest, Buttons) {
    EXPECT_TRUE(f.run(*f.button, {113, 0, 0, 0, 0}).empty());
    EXPECT_EQ(f.services.marks, 0);
    // Integer 5 is the number of the press. It is kept per client in triggers, and a number that
    // is already stored there is not run again.
    EXPECT_EQ(f.run(*f.button, {113, 0, 0, 0, 0, 1}), (Words{20, 3, 113, 0, 1, 1, 9999}));
    EXPECT_EQ(f.presses, 1);
    EXPECT_EQ(f.services.triggers[0], 1);
    // The same press sent again runs nothing but gets its record and marking.
    EXPECT_EQ(f.run(*f.button, {113, 0, 0, 0, 0, 1}), (Words{20, 3, 113, 0, 1, 1, 9999}));
    EXPECT_EQ(f.presses, 1);
    // Another client's press 1 is its own.
    f.run(*f.button, {113, 0, 0, 0, 0, 1}, 7);
    EXPECT_EQ(f.presses, 2);
    // 0 and negative numbers run nothing.
    EXPECT_FALSE(f.run(*f.button, {113, 0, 0, 0, 0, 0}).empty());
    EXPECT_FALSE(f.run(*f.button, {113, 0, 0, 0, 0, -4}).empty());
    EXPECT_EQ(f.presses, 2);
    // Neither 0 nor -4 is stored, so they do not disturb the count of the client.
    EXPECT_EQ(f.services.triggers[0], 1);
    // A disabled button stores the number and runs nothing.
    f.button->setEnabled(false);
    EXPECT_EQ(f.run(*f.button, {113, 0, 0, 0, 0, 2}), (Words{20, 3, 113, 0, 0, 1, 9999}));
    EXPECT_EQ(f.presses, 2);
    // The number is used up although nothing ran, so the same press repeated after enabling the
    // button no longer counts as new.
    EXPECT_EQ(f.services.triggers[0], 2);
    EXPECT_EQ(f.services.marks, 6);
    // Counters start at 0 (and a new session sets them so): press 1 runs.
    f.button->setEnabled(true);
    // Puts the counter back by hand, as 2 is stored from the disabled press.
    f.services.triggers[0] = 0;
    f.run(*f.button, {113, 0, 0, 0, 0, 1});
    EXPECT_EQ(f.presses, 3);
}

Words errorTable(PVelkorKoekError& errors, RecordingUpdateServices& services, std::vector<int32_t> ints) {
    return runEntry(errors, std::move(ints), services);
}

TEST_F(WidgetRecordsTest, ErrorListRecords) {
    // An empty slot takes two words, its number and the count 0, with no text length behind them.
    // Seven words in front, 64 * 2 for the slots and the closing 9999 make 136, hence the length
    // 132.
    Words empty{23, 132, 11086, 0, 0, 0, 1};
    for (uint16_t slot = 0; slot < 64; ++slot) {
        empty.push_back(slot);
        empty.push_back(0);
    }
    empty.push_back(9999);
    EXPECT_EQ(errorTable(*f.errors, f.services, {11086, 0, 0, 0, 1}), empty);
    EXPECT_EQ(empty.size(), 136u);

    ErrorListTable& table = f.errors->table();
    for (int i = 0; i < 5; ++i) table.addMessage(("m" + std::string(1, char('a' + i))).c_str(), 0);
    // The same text twice does not fill two slots: it stays in slot 5 with the count 2.
    table.addMessage("abc", 0);
    table.addMessage("abc", 0);
    // Nothing is forced here; the added messages alone bring the record.
    const Words listed = errorTable(*f.errors, f.services, {11086, 0, 0, 0, 0});
    const auto chain = recordchain::read(listed);
    ASSERT_TRUE(chain.ok()) << chain.error;
    const Words& payload = chain.records.at(0).payload;
    // Five slots of "mN" (slot, count, 2, one word) come first.
    EXPECT_EQ(Words(payload.begin() + 3 + 5 * 4, payload.begin() + 3 + 5 * 4 + 5), (Words{5, 2, 4, 0x6162, 0x6300}));

    // Dismissals: 3 then -1 empty everything; the change brings the record.
    EXPECT_EQ(errorTable(*f.errors, f.services, {11086, 0, 0, 0, 0, 3, -1}), empty);
    // 64 is one past the last slot and -2 has no meaning, so nothing changes and there is no
    // record.
    EXPECT_TRUE(errorTable(*f.errors, f.services, {11086, 0, 0, 0, 0, 64, -2}).empty());
    EXPECT_EQ(f.services.marks, 0);
}

TEST_F(WidgetRecordsTest, ErrorListLongTextAndHugeCount) {
    ErrorListTable& table = f.errors->table();
    const std::string longText(256, 'x');
    table.addMessage(longText.c_str(), 0);
    // More than a 16-bit word can count, so the record has to stop at 65535. A plain cut would
    // show 70000 as 4464.
    for (int i = 0; i < 70000; ++i) table.addMessage("often", 0);
    const auto chain = recordchain::read(errorTable(*f.errors, f.services, {11086, 0, 0, 0, 1}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    const Words& payload = chain.records.at(0).payload;
    EXPECT_EQ(Words(payload.begin() + 3, payload.begin() + 6), (Words{0, 1, 256}));
    EXPECT_EQ(payload.at(6), 0x7878);
    // The 256 bytes fill 128 words, from payload word 6 to word 133. Slot 0 thus takes 3 + 128 =
    // 131 words, and slot 1 begins right after them.
    EXPECT_EQ(payload.at(6 + 127), 0x7878);
    EXPECT_EQ(Words(payload.begin() + 3 + 131, payload.begin() + 3 + 131 + 3), (Words{1, 65535, 6}));
    // Four words for the three in front and the closing 9999, 131 for slot 0, 6 for "often" with
    // its three text words, and two for each of the 62 empty slots.
    EXPECT_EQ(chain.records[0].length, 4 + 131 + 6 + 62 * 2);
}

// Each mark is a pair of a presence flag and a value. The first three are made present here; for
// Silence the flag is the argument, and the packet count is kept either way.
TimelineColumn column(int32_t keyFrame, int32_t received, int32_t recovered, bool silence, int32_t packets) {
    TimelineColumn c{};
    c.marks[TimelineColumn::KeyFrame] = {1, keyFrame};
    c.marks[TimelineColumn::Received] = {1, received};
    c.marks[TimelineColumn::Recovered] = {1, recovered};
    c.marks[TimelineColumn::Silence] = {uint8_t(silence ? 1 : 0), packets};
    return c;
}

TEST_F(WidgetRecordsTest, ReceiverRecords) {
    auto timeline = std::make_unique<ReceiverTimeline>();
    // The values sit at the edges of the scaling. They are divided by 6000 and cut towards zero,
    // so 5999 gives 0 and -6001 gives -1, sent as 65535. Results are held within -10000 to 10000,
    // and 32768 stands for an absent mark. In the Silence word 32768 is the flag, added to the
    // packet count: 32768 + 3 is 32771.
    timeline->columns[1023] = column(5999, 6000, -6001, true, 3);
    timeline->columns[0] = column(60000 - 1, -59999, 10001 * 6000, false, 3);
    timeline->columns[1].marks[TimelineColumn::Received] = {0, 123456};  // absent: whatever its value
    timeline->columns[1].marks[TimelineColumn::Recovered] = {1, -10001 * 6000};
    // The newest column is the one before this index, so three columns are 1023, 0 and 1, in that
    // order.
    timeline->currentColumn = 2;
    f.receiver->storeTimeline(*timeline);

    // The new data reaches every client once.
    EXPECT_EQ(f.run(*f.receiver, {115, 3, 3, 100, 0}),
              (Words{23, 16, 115, 3, 3, 100, 1,
                     0, 1, 65535, 32771,
                     9, 65527, 10000, 3,
                     32768, 32768, 55536, 0,
                     9999}));
    EXPECT_TRUE(f.run(*f.receiver, {115, 3, 3, 100, 0}).empty());
    // Client 9 has not seen the data yet and gets its own record, although client 0 has already
    // taken its change.
    EXPECT_FALSE(f.run(*f.receiver, {115, 0, 3, 100, 0}, 9).empty());

    // Clamped sizes; without a canvas there is no record but the change is taken.
    const auto wide = recordchain::read(f.run(*f.receiver, {115, 0, 2000, 5000, 1}));
    ASSERT_TRUE(wide.ok()) << wide.error;
    // The width 2000 is held to 1024 columns and the height 5000 to 1023. Four words per column
    // and four more make 1024 * 4 + 4 = 4100.
    EXPECT_EQ(wide.records.at(0).length, 4100);
    EXPECT_EQ(Words(wide.records[0].payload.begin(), wide.records[0].payload.begin() + 2), (Words{1024, 1023}));
    f.receiver->storeTimeline(*timeline);
    EXPECT_TRUE(f.run(*f.receiver, {115, 0, -3, 100, 0}).empty());
    // The size is usable now, yet nothing comes: the entry with the width -3 has used up the
    // change.
    EXPECT_TRUE(f.run(*f.receiver, {115, 0, 10, 100, 0}).empty());
    EXPECT_TRUE(f.run(*f.receiver, {115, 0, 10, 0, 1}).empty());
}

TEST_F(WidgetRecordsTest, ReceiverColumnsRunOldestFirstAroundTheRing) {
    auto timeline = std::make_unique<ReceiverTimeline>();
    // Each column carries its own index as the packet count, without the silence flag, so the word
    // in the record names the column it came from.
    for (int i = 0; i < ReceiverTimeline::kColumns; ++i) timeline->columns[i].marks[TimelineColumn::Silence] = {0, i};
    timeline->currentColumn = 5;
    f.receiver->storeTimeline(*timeline);
    const auto chain = recordchain::read(f.run(*f.receiver, {115, 0, 10, 50, 1}));
    ASSERT_TRUE(chain.ok()) << chain.error;
    Words silence;
    for (size_t i = 0; i < 10; ++i) silence.push_back(chain.records.at(0).payload.at(3 + 4 * i + 3));
    // Ten columns ending before 5 start at 5 - 10 + 1024 = 1019 and wrap from 1023 to 0.
    EXPECT_EQ(silence, (Words{1019, 1020, 1021, 1022, 1023, 0, 1, 2, 3, 4}));
}

TEST_F(WidgetRecordsTest, DisplaysGoToTheirWriterAndOtherTypesWriteNothing) {
    EXPECT_TRUE(f.run(*f.scope, {116, 0, 100, 50, 1}).empty());
    // The entry is passed on to the services with the id of the display, and no words are written
    // here.
    EXPECT_EQ(f.services.displayIds, std::vector<int32_t>{116});
    EXPECT_TRUE(f.run(*f.lineBreak, {-1, 0, 0, 0, 1, 1}).empty());
    // A parameter whose type code promises a class it is not of writes nothing.
    f.heading->typeCode = 2;
    EXPECT_TRUE(f.run(*f.heading, {110, 0, 0, 0, 1, 1}).empty());
    EXPECT_EQ(f.services.marks, 0);
}

TEST_F(WidgetRecordsTest, EveryRecordChainsOverTheWholeFixture) {
    // One forced entry per parameter, written one after the other as the handler does.
    Words all;
    size_t written = 0;
    for (size_t i = 0; i < f.tree.size(); ++i) {
        Param& p = *f.tree.at(i);
        // The two 20s are the width and height that the receiver needs; with 0 for either it would
        // write no record and the count below would be off.
        const Words one = f.run(p, {p.id, 0, 20, 20, 1});
        written += one.empty() ? 0 : 1;
        all.insert(all.end(), one.begin(), one.end());
    }
    // A reader finds the next record only through the length of the one before it, so a single
    // wrong length breaks the chain at that point.
    const auto chain = recordchain::read(all);
    ASSERT_TRUE(chain.ok()) << chain.error;
    EXPECT_EQ(chain.records.size(), written);
    EXPECT_EQ(written, f.tree.size() - 2);  // the scope (stand-in) and the line break write nothing
}

}  // namespace
