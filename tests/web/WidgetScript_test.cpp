// SPDX-License-Identifier: GPL-3.0-or-later
// The widget script's lines, byte for byte, from the real parameter classes
// and the real tree; the flush rule; the help table.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PDisplayMeters.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/ParamTree.h"
#include "tests/app/RefreshSupport.h"
#include "web/content/HelpTable.h"
#include "web/content/WidgetScript.h"

namespace {

using web::ElementTexts;

// Handed both to the single-element helper below and to the whole-script tests. Keep it shared:
// LargePiecesAreNeverCut compares a full script with lines built one element at a time, so both
// sides have to be written for the same client.
constexpr int kClient = 3;

// The declaration of one element, as the walk writes it.
std::string linesOf(Param& param, int client = kClient) {
    ElementTexts texts;
    // The texts come first because writeElementLines takes them as input. Fresh texts and an empty
    // string on each call keep one element's output out of the next comparison.
    web::buildElementTexts(param, client, texts);
    std::string out;
    web::writeElementLines(param, client, texts, out);
    return out;
}

// A bare tree for elements built in the test.
struct LocalTree {
    // Declared before the tree, whose initialiser takes its address. Members are destroyed in
    // reverse order, so the tree and its elements go before the application they point to.
    Application app;
    ParamTree tree{&app};
    // Puts the application in front of the given arguments, hands the new element to the tree and
    // returns a reference to it. The tree owns the element, so a test can go on changing it but
    // must not delete it.
    template <typename T, typename... Args>
    T& add(Args&&... args) {
        return *tree.add(std::make_unique<T>(&app, std::forward<Args>(args)...));
    }
};

// A float slider whose positions the test chooses.
class PlacedFloat final : public PFloat {
public:
    // The base gets a plain range of 0 to 1 with 3 decimals, which is why these sliders are
    // expected with 1000.0 steps.
    PlacedFloat(Application* owner, int32_t id, float position, float saved)
        : PFloat(owner, id, 0.0f, 1.0f, 0.5f, 3), position_(position), saved_(saved) {}
    // Both positions are returned raw, whatever the element's value is. This lets a test feed the
    // writer numbers outside 0 to 1, or NaN, and see how they are limited.
    float getPosition() const override { return position_; }
    float getSavedPosition() const override { return saved_; }

private:
    float position_;
    float saved_;
};

// The kinds without a class of the model.
class FakeElement final : public Param, public web::ScriptElementFields {
public:
    // The type code alone selects the form of the line: in these tests 9 gives AddHex, 54 gives
    // AddLink and 18 gives the PEQ widget. The writer reads the values through the
    // ScriptElementFields getters.
    FakeElement(Application* owner, int32_t id, int32_t code) : Param(owner, id, code) {}
    int64_t integerValue() const override { return hexValue; }
    int digitCount() const override { return digits; }
    bool percentage() const override { return percent; }
    std::string url() const override { return link; }
    bool upload() const override { return isUpload; }
    int32_t color() const override { return colour; }
    float range() const override { return rangeValue; }
    float top() const override { return topValue; }

    // Public, so a test sets just what its kind of line shows and leaves the rest at zero or
    // empty.
    int64_t hexValue = 0;
    int digits = 0;
    bool percent = false;
    std::string link;
    bool isUpload = false;
    int32_t colour = 0;
    float rangeValue = 0.0f;
    float topValue = 0.0f;
};

// All tests of this fixture share one model, built once before the first of them. A change made by
// one test stays visible to the later ones, so a test must undo whatever others could trip over.
class RealTreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new refreshtest::RefreshModel(); }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    Param& param(int id) { return model_->param(id); }
    ParamTree& tree() { return *model_->tree; }
    static refreshtest::RefreshModel* model_;
};
refreshtest::RefreshModel* RealTreeTest::model_ = nullptr;

TEST_F(RealTreeTest, GoldenLinesOfTheRealTree) {
    // 4588 at the value the example uses.
    auto& delay = dynamic_cast<PInt&>(param(4588));
    // The value fixes the expected position: 51 of 255 steps is 0.200000.
    delay.setValue(51);
    // Has to follow setValue: it makes the saved value 51 too, so the preset position in the
    // expected line is also 0.200000.
    delay.markValueSaved();

    // Kept in a variable of its own because its length is checked as well as its text.
    const std::string errorList =
        "AddWidget(11086,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],false,true);\n"
        "WIDGET[11086].type = WIDGETTYPE.VELKORKOEKERROR;\n"
        "WIDGET[11086].errors = [];\n"
        "for (let i = 0; i < 64; i++) {\n"
        "  WIDGET[11086].errors[i] = {};\n"
        "  WIDGET[11086].errors[i].text = \"\";\n"
        "  WIDGET[11086].errors[i].id = -1;\n"
        "  WIDGET[11086].errors[i].count = 0;\n"
        "  WIDGET[11086].errors[i].dirty = 0;\n"
        "}\n";
    const struct {
        int id;
        std::string expected;
    } cases[] = {
        {11086, errorList},
        {11287, "AddButton(11287,true,[\"Activate hash\",\"\",\"\"],[\"\",\"\",\"\"]);\n"},
        {10184, "AddHeader(10184,true,[\"Web interface\",\"\",\"\"],[\"\",\"\",\"\"]);\n"},
        {11031, "AddHeader(11031,true,[\"Destinations\",\"\",\"\"],[\"\",\"\",\"\"]);\n"},
        {4417, "AddDec(4417,true,[\"Port\",\"\",\"\"],[\"8854\",\"\",\"\"],true,\"8854\",5);\n"},
        {4588,
         "AddSlider(4588,true,[\"Error correction size / Delay\",\"Error correction\",\"\"],"
         "[\"51 packets\",\"51 packets\",\"\"],true,\"51\",0.200000,0.200000,255.0,1,1,1);\n"},
        {4169,
         "AddSlider(4169,true,[\"Keyframe interval\",\"Keyframe\",\"\"],[\"5.0 sec\",\"5.0 sec\",\"\"],true,"
         "\"5.0\",1.000000,1.000000,45.0,1,1,1);\n"},
        {10252,
         "AddWidget(10252,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,false);\n"
         "WIDGET[10252].type = WIDGETTYPE.WAVE;\nWIDGET[10252].background = \"#808080\";"
         "WIDGET[10252].display_seconds = 0;\nWIDGET[10252].canvas_max_width = 2048;\n"},
        {10251,
         "AddWidget(10251,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],false,false);\n"
         "WIDGET[10251].type = WIDGETTYPE.MPX;\nWIDGET[10251].background = \"#808080\";\n"
         "WIDGET[10251].canvas_max_width = 1024;\n"},
    };
    // The id is printed with a mismatch, since the loop gives no other hint which element failed.
    for (const auto& c : cases) {
        EXPECT_EQ(linesOf(param(c.id)), c.expected) << c.id;
    }
    // Pins the byte count separately. The disabled form below is 344 bytes, one more, because
    // \"false\" is one letter longer than \"true\".
    EXPECT_EQ(errorList.size(), 343u);
    param(11086).setEnabled(false);
    const std::string disabled = linesOf(param(11086));
    // Restores the shared model; otherwise a later test of the fixture would find this element
    // disabled.
    param(11086).setEnabled(true);
    EXPECT_EQ(disabled.size(), 344u);
    EXPECT_EQ(disabled.rfind("AddWidget(11086,false,", 0), 0u);
}

TEST_F(RealTreeTest, RangeOfNoWidthAndTiltSlider) {
    // An element whose range has no width has no meaningful position, so the line carries the word
    // undefined twice and 0.0 steps instead of the result of a division by zero.
    const std::string outputs = linesOf(param(6998));
    EXPECT_NE(outputs.find(",true,\"0\",undefined,undefined,0.0,1,1,1);\n"), std::string::npos) << outputs;
    EXPECT_TRUE(outputs.ends_with("undefined,undefined,0.0,1,1,1);\n"));

    // The tilt slider: no value-only text, 10000 steps and its own ticks.
    const std::string tilt = linesOf(param(458));
    EXPECT_EQ(param(458).typeCode, TypeTilt);
    EXPECT_NE(tilt.find(",\"\","), std::string::npos) << tilt;
    EXPECT_TRUE(tilt.ends_with(",10000.0,10,50,100);\n")) << tilt;
}

TEST(WidgetScriptLines, GoldenLinesOfBuiltElements) {
    LocalTree local;
    auto& mute = local.add<PBool>(1234, true, 1);
    mute.addTemplate("Mute|On");
    // In a range of 0 to 10, the value 5 gives position 0.500000 and 10.0 steps.
    auto& count = local.add<PInt>(1235, 0, 10, 5);
    count.addTemplate("Count|%d");
    // Lowest and highest value are equal here, which must lead to undefined positions, while the
    // value text \"0\" is still written.
    auto& empty = local.add<PInt>(1236, 0, 0, 0);
    empty.addTemplate("Count|%d");
    // The range is 0.5 to 5.0 with one decimal. The value 2.0 lies at (2.0 - 0.5) / 4.5 =
    // 0.333333, and steps of 0.1 over 4.5 make 45.0 steps.
    auto& keyframe = local.add<PFloat>(1237, 0.5f, 5.0f, 2.0f, 1);
    keyframe.addTemplate("Keyframe interval|%.1f sec");
    keyframe.addTemplate("Keyframe|%.1f sec");
    // Position 1.7 is expected as 1.000000 and the NaN saved position as 0.000000, so no NaN
    // reaches the script. Without a template, both the value text and the number-only text stay
    // empty.
    auto& high = local.add<PlacedFloat>(1238, 1.7f, NAN);
    // The lower limit: -0.2 becomes 0.000000, while 0.1 is inside the range and is written
    // unchanged.
    auto& low = local.add<PlacedFloat>(1239, -0.2f, 0.1f);
    auto& hex = local.add<FakeElement>(1240, 9);
    // A negative number is printed as its 64-bit two's complement pattern, so -1 with 16 digits
    // becomes sixteen times f, without a minus sign.
    hex.hexValue = -1;
    hex.digits = 16;
    auto& link = local.add<FakeElement>(1241, 54);
    // The quotes in the address must come out escaped, or they would end the script's string
    // literal early.
    link.link = "http://x/\"y\"";
    link.isUpload = true;
    // The expected AddLink line still says true for enabled, unlike the slider 4321 below, which
    // is disabled too and writes false.
    link.setEnabled(false);
    // This kind has no label or value lists: just the id, the enabled state, the range and the
    // top.
    auto& dbs = local.add<PDisplayDbs>(1242, 60.0f, -3.5f);
    auto& one = local.add<PDisplayOne>(1243, 1.0f, 7);
    auto& two = local.add<PDisplayTwo>(1248, 1.0f, 0.0f, 3);
    auto& peq = local.add<FakeElement>(1244, 18);
    peq.percent = true;
    auto& delay = local.add<PlacedFloat>(4321, 1.2f, 0.1f);
    delay.addTemplate("Delay|%.3f s");
    // Changes only the texts, which become \"0.250 s\" and \"0.250\". The positions come from the
    // overrides, so 1.2 is still limited to 1.000000 and the saved one stays 0.100000.
    delay.setValue(0.25f);
    delay.setEnabled(false);
    // Read-only and disabled are separate arguments: this slider writes false for both, whereas
    // the read-only switch 1245 stays enabled and is merely not editable.
    delay.setReadOnly();
    auto& fixed = local.add<PBool>(1245, true, 1);
    fixed.setReadOnly();
    // The last constructor argument ends up as is_switch: 0 here, 1 for the two elements built
    // with 1.
    auto& box = local.add<PBool>(1246, false, 0);
    auto& negative = local.add<PDec>(1247, 0);
    // AddDec writes a signed number, so -1 appears as \"-1\" rather than as a large unsigned
    // value.
    negative.setValue(-1);

    // The pointers refer to elements owned by the local tree above, which outlives this table.
    const struct {
        Param* param;
        std::string expected;
    } cases[] = {
        {&mute, "AddBool(1234,true,[\"Mute\",\"\",\"\"],[\"On\",\"\",\"\"],true,1,1,0);\n"},
        {&count, "AddSlider(1235,true,[\"Count\",\"\",\"\"],[\"5\",\"\",\"\"],true,\"5\",0.500000,0.500000,10.0,1,1,1);\n"},
        {&empty, "AddSlider(1236,true,[\"Count\",\"\",\"\"],[\"0\",\"\",\"\"],true,\"0\",undefined,undefined,0.0,1,1,1);\n"},
        {&keyframe,
         "AddSlider(1237,true,[\"Keyframe interval\",\"Keyframe\",\"\"],[\"2.0 sec\",\"2.0 sec\",\"\"],true,\"2.0\","
         "0.333333,0.333333,45.0,1,1,1);\n"},
        {&high, "AddSlider(1238,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,\"\",1.000000,0.000000,1000.0,10,10,100);\n"},
        {&low, "AddSlider(1239,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,\"\",0.000000,0.100000,1000.0,10,10,100);\n"},
        {&hex, "AddHex(1240,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,\"ffffffffffffffff\",16);\n"},
        {&link, "AddLink(1241,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],\"http://x/\\\"y\\\"\",true);\n"},
        {&dbs, "AddDisplayDbs(1242,true,60.000000,-3.500000);\n"},
        {&one, "AddDisplayOne(1243,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],7);\n"},
        {&two, "AddDisplayTwo(1248,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],3);\n"},
        {&peq,
         "AddWidget(1244,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],false,true);\nWIDGET[1244].type = WIDGETTYPE.PEQ;\n"
         "WIDGET[1244].needs_update = true;\nWIDGET[1244].background = \"#808080\";\n"
         "WIDGET[1244].is_percentage = 1\nWIDGET[1244].canvas_max_width = 2048;\n"},
        {&delay,
         "AddSlider(4321,false,[\"Delay\",\"\",\"\"],[\"0.250 s\",\"\",\"\"],false,\"0.250\",1.000000,0.100000,"
         "1000.0,10,10,100);\n"},
        {&fixed, "AddBool(1245,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],false,1,1,0);\n"},
        {&box, "AddBool(1246,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,0,0,0);\n"},
        {&negative, "AddDec(1247,true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],true,\"-1\",5);\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linesOf(*c.param), c.expected) << c.param->id;
    }
}

TEST(WidgetScriptLines, NoInfoCodes) {
    LocalTree local;
    // These codes, a negative one included, all fall through to the same plain widget line with a
    // trailing script comment.
    for (int code : {0, 1, 12, 14, 16, 25, 26, 42, 55, -3}) {
        // The offset of 10 keeps each id positive and distinct: code -3 gives 2007, code 55 gives
        // 2065.
        Param& p = local.add<Param>(2000 + code + 10, code);
        const std::string id = std::to_string(p.id);
        EXPECT_EQ(linesOf(p), "AddWidget(" + id + ",true,[\"\",\"\",\"\"],[\"\",\"\",\"\"],false,false); // No info available\n")
            << code;
    }
    // A code whose class is missing is no crash either.
    EXPECT_NE(linesOf(local.add<Param>(2100, TypeEnum)).find("No info available"), std::string::npos);
}

TEST(WidgetScriptLines, EnumerationTails) {
    LocalTree local;
    const std::vector<EnumOption> rates = {{320, "320", "320 kbit/s (standard)"}, {340, "340", "340 kbit/s"}};
    // The line ends with the chosen value, the options as v and t pairs, and the action flag. The
    // t part is the longer, third field of an option, not the short second one.
    auto& rate = local.add<PEnum>(3000, &rates, 340);
    EXPECT_TRUE(linesOf(rate).ends_with(
        "340,[{v:320,t:\"320 kbit/s (standard)\"},{v:340,t:\"340 kbit/s\"}],0);\n"));

    const std::vector<EnumOption> none;
    // With no options there is nothing to select, so -9999 takes the place of the value and the
    // list is empty.
    auto& nothing = local.add<PEnum>(3001, &none, 0);
    EXPECT_TRUE(linesOf(nothing).ends_with(",-9999,[],0);\n")) << linesOf(nothing);
    // Changing the code on the same element shows that the last argument, 1 instead of 0, depends
    // on the type code and not on the class.
    nothing.typeCode = 13;  // the action variant, only in fakes
    EXPECT_TRUE(linesOf(nothing).ends_with(",-9999,[],1);\n"));

    auto& extra = local.add<PEnum>(3002, &rates, 320, true);
    // No option matches 999. The value is then written as -9999, and an extra entry with that same
    // number is appended, so the page can still show the text, marked as not detected.
    extra.setValueText(0, "999");
    EXPECT_TRUE(linesOf(extra).ends_with(
        "-9999,[{v:320,t:\"320 kbit/s (standard)\"},{v:340,t:\"340 kbit/s\"},{v:-9999,t:\"999 (not detected)\"}],0);\n"))
        << linesOf(extra);
}

TEST(WidgetScriptLines, ElementTextSplits) {
    // The lengths sit on both sides of the limits. A label followed by a bar keeps 63 bytes, a
    // text without any bar keeps 64 as its label, and a value keeps 64.
    const std::string s63(63, 'a'), s64(64, 'b'), s80(80, 'c'), s90(90, 'd'), s70(70, 'e');
    const struct {
        std::string text, label, value;
    } cases[] = {
        {"a|b|c", "a", "bc"},  {"|v", "", "v"},           {"l|", "l", ""},
        {"|", "", ""},         {"||||", "", ""},          {"Main", "Main", ""},
        {s63 + "|x", s63, "x"}, {s64 + "|x", s64.substr(0, 63), "x"}, {s80 + "|", s80.substr(0, 63), ""},
        {s90, s90.substr(0, 64), ""}, {"l|" + s70, "l", s70.substr(0, 64)}, {"l|a|" + s64, "l", "a" + s64.substr(0, 63)},
    };
    // Reused by all cases, so the split must overwrite both strings: after \"a|b|c\", the case
    // \"|v\" expects an empty label and not the earlier \"a\".
    std::string label, value;
    for (const auto& c : cases) {
        // The first bar ends the label; later bars are dropped from the value. So \"a|b|c\" gives
        // \"a\" and \"bc\", and the limit of 64 applies to what remains after dropping them.
        web::splitDisplayText(c.text, label, value);
        EXPECT_EQ(label, c.label) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(WidgetScriptLines, EscapeOfEveryLiteral) {
    // Quotes and backslashes get a backslash, line feed and carriage return their short forms, and
    // other control bytes, 0x7f included, two hex digits. The byte 0xB5 passes unchanged. Inputs
    // with a zero byte need an explicit length, as a plain literal would end there.
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"l\nm\rn", "l\\nm\\rn"},
        {std::string("\t\x01\x1f\x7f", 4), "\\x09\\x01\\x1f\\x7f"},
        {"\xB5s </script>", "\xB5s </script>"},
        {std::string(1, '\0'), "\\x00"},
    };
    for (const auto& c : cases) {
        std::string out;
        web::escapeScriptText(out, c.text);
        EXPECT_EQ(out, c.escaped);
    }
}

TEST(WidgetScriptLines, PasswordAndLongTextsArriveWhole) {
    LocalTree local;
    auto& secret = local.add<PString>(4000, 64, "hunter2");
    // With the flag set, the line says is_password true and carries an empty text, so \"hunter2\"
    // never appears in the script; the maximum length is still sent.
    secret.password.store(1);
    EXPECT_TRUE(linesOf(secret).ends_with(",true,true,\"\",64);\n")) << linesOf(secret);

    // A full allow-list of quotes: every character arrives, escaped.
    auto& allow = local.add<PString>(4001, 1024, "");
    // An assertion that ends the test, because the long comparison below means nothing if the
    // element refused the text. The 1024 quotes fill the maximum length exactly.
    ASSERT_TRUE(allow.setText(std::string(1024, '"')));
    std::string quotes;
    // Each quote becomes two characters, so the literal holds 2048. A limit on the escaped length
    // would cut it short.
    for (int i = 0; i < 1024; ++i) quotes += "\\\"";
    EXPECT_TRUE(linesOf(allow).ends_with(",true,false,\"" + quotes + "\",1024);\n"));

    // Three display texts of 64 quotes: three whole entries in the label list.
    auto& title = local.add<PSubLevel>(4002, std::string(64, '"').c_str(), 0);
    // Together with the title from the constructor, two added templates fill all three label
    // places. Each text has 64 bytes and no bar, the longest label that is kept whole; escaped and
    // quoted it takes 130 characters.
    title.addTemplate(std::string(64, '"').c_str());
    title.addTemplate(std::string(64, '"').c_str());
    std::string entry = "\"";
    for (int i = 0; i < 64; ++i) entry += "\\\"";
    entry += "\"";
    EXPECT_EQ(linesOf(title),
              "AddHeader(4002,true,[" + entry + "," + entry + "," + entry + "],[\"\",\"\",\"\"]);\n");
}

TEST(WidgetScriptPreamble, FixedTexts) {
    const std::string text = web::widgetScriptPreamble(-1);
    // Comparing rfind at position 0 with 0 tests that the text starts with these lines, without
    // searching further.
    EXPECT_EQ(text.rfind("var GUI_INDEX = \"-1\";\n\nvar WIDGETTYPE = [];\nWIDGETTYPE.WAVE   =  1;\n", 0), 0u);
    const char* lines[] = {
        "WIDGETTYPE.DISPLAYONE = 5;\nWIDGETTYPE.DISPLAYTWO = 6;\nWIDGETTYPE.SLIDER = 10;\n",
        ("WIDGETTYPE.TESSARELRECEIVER = 24;\nWIDGETTYPE.HEADER = 25;\nWIDGETTYPE.DISPLAYDBS = 26;\n"
         "WIDGETTYPE.LINK = 27;\n\nvar WIDGET = [];\n\nfunction AddWidget(id, enabled, labels, value_texts, zoomable, "
         "editable) {\n    WIDGET[id] = {};\n"),
        ("\nfunction AddSlider    (id, enabled, labels, value_texts, editable, value_numonly_text, position, "
         "preset_default_position, steps, steps_normal, steps_normal_drag, steps_fast) {\n"),
        "\nfunction AddBool      (id, enabled, labels, value_texts, editable, value, is_switch, show_inverted) {\n",
        "\nfunction AddEnum      (id, enabled, labels, value_texts,           index, options, type_action2) {\n",
        "\nfunction AddEnumPreset(id, enabled, labels, value_texts,           index, options, type_action2) {\n",
        "\nfunction AddButton    (id, enabled, labels, value_texts) {\n",
        "\nfunction AddHeader    (id, enabled, labels, value_texts) {\n",
        "\nfunction AddString    (id, enabled, labels, value_texts, editable, is_password, text, max_len) {\n",
        "\nfunction AddHex       (id, enabled, labels, value_texts, editable, value, digits) {\n",
        "\nfunction AddDec       (id, enabled, labels, value_texts, editable, value, digits) {\n",
        "\nfunction AddDisplayOne(id, enabled, labels, value_texts, color) {\n",
        "\nfunction AddDisplayTwo(id, enabled, labels, value_texts, color) {\n",
        "\nfunction AddDisplayDbs(id, enabled, range, top) {\n",
        "\nfunction AddLink      (id, enabled, labels, value_texts, url, is_upload) {\n",
    };
    // Each piece is looked for on its own, so their order in the preamble is not checked here.
    // Spaces inside the function headings count.
    for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') > 23, true);
    EXPECT_TRUE(text.ends_with("}\n\n\n"));
    EXPECT_EQ(web::widgetScriptPreamble(123).rfind("var GUI_INDEX = \"123\";\n\n", 0), 0u);
}

// Records every send.
class RecordingSink final : public web::ScriptSink {
public:
    // The piece is recorded before the result is decided, so a failed send is counted too. With
    // failAfter 1 the first call succeeds, and the second is stored but returns false.
    bool send(const char* data, std::size_t size) override {
        sends.emplace_back(data, size);
        return failAfter < 0 || int(sends.size()) <= failAfter;
    }
    std::vector<std::string> sends;
    int failAfter = -1;  // sends that succeed; -1: all
};

// Elements whose lines have a chosen length: a heading whose title pads the line.
std::unique_ptr<PSubLevel> paddedHeading(Application* app, int id, std::size_t lineLength) {
    // The line with three empty titles, 44 bytes for a four-digit id. The requested length must
    // not be smaller, as the unsigned subtraction below would wrap around.
    const std::string shortest = "AddHeader(" + std::to_string(id) + ",true,[\"\",\"\",\"\"],[\"\",\"\",\"\"]);\n";
    auto heading = std::make_unique<PSubLevel>(app, id, "", 0);
    // Starts from an empty list, so that the three titles added below land in the three label
    // places.
    heading->templates = TemplateList();
    // Titles of at most 64 bytes, so that none is shortened.
    std::size_t pad = lineLength - shortest.size();
    // Spreads the padding over the titles: a line of 200 bytes with a four-digit id needs 156,
    // split into 64, 64 and 28. Once nothing is left, empty titles are added. The letter x is
    // never escaped, so one byte of title is one byte of line.
    for (int t = 0; t < 3; ++t) {
        const std::size_t part = pad < 64 ? pad : 64;
        heading->addTemplate(std::string(part, 'x').c_str());
        pad -= part;
    }
    return heading;
}

TEST(WidgetScriptFlush, BufferSentOnlyAbove32768) {
    for (const std::size_t total : {std::size_t(32768), std::size_t(32769)}) {
        Application app;
        ParamTree tree(&app);
        // Lines of 64 bytes, the last one 65 to 128 bytes long.
        std::size_t written = 0;
        int id = 1000;
        // Stops while 65 to 128 bytes are still to come. For 32768 it ends at 32640 and leaves a
        // last line of 128; for 32769 it goes one line further and leaves 65.
        while (written + 128 < total) {
            tree.add(paddedHeading(&app, id++, 64));
            written += 64;
        }
        tree.add(paddedHeading(&app, id++, total - written));
        tree.add(std::make_unique<PBr>(&app, 1));  // a skipped last element
        RecordingSink sink;
        web::ScriptBuffers buffers;
        // The braces give the tree, the GUI index, the client, the help table and the stop flag;
        // the last two may be null.
        web::writeWidgetScript(sink, {&tree, 1, kClient, nullptr, nullptr}, buffers);
        // One send for header and preamble, one for all the element lines. The last element writes
        // nothing, yet the pending bytes must still go out.
        ASSERT_EQ(sink.sends.size(), 2u) << total;
        EXPECT_EQ(sink.sends[1].size(), total);
        EXPECT_TRUE(buffers.pending.empty());
        // With a tiny extra element after it, the first block goes out before it.
        tree.add(paddedHeading(&app, id++, 50));
        sink.sends.clear();
        web::writeWidgetScript(sink, {&tree, 1, kClient, nullptr, nullptr}, buffers);
        // A block of exactly 32768 is not above the limit, so the next line joins it and 32818
        // bytes leave together. One byte more, and the block is sent before the 50 bytes are
        // added.
        if (total == 32768) {
            ASSERT_EQ(sink.sends.size(), 2u);
            EXPECT_EQ(sink.sends[1].size(), total + 50);
        } else {
            ASSERT_EQ(sink.sends.size(), 3u);
            EXPECT_EQ(sink.sends[1].size(), total);
            EXPECT_EQ(sink.sends[2].size(), 50u);
        }
    }
}

TEST(WidgetScriptFlush, LargePiecesAreNeverCut) {
    LocalTree local;
    // Long option lists: each line alone is more than the buffer holds.
    std::vector<EnumOption> options;
    // 700 options with texts of 100 bytes make each line longer than 70,000 bytes.
    for (int i = 0; i < 700; ++i) options.push_back({i, std::to_string(i), std::string(100, char('a' + i % 26))});
    local.add<PEnum>(10, &options, 0);
    local.add<PEnum>(11, &options, 0);
    // Ordinary lines after the large ones, 120,000 bytes in all, show that normal buffering
    // resumes.
    for (int i = 0; i < 600; ++i) local.tree.add(paddedHeading(&local.app, 100 + i, 200));
    RecordingSink sink;
    web::ScriptBuffers buffers;
    web::writeWidgetScript(sink, {&local.tree, 1, kClient, nullptr, nullptr}, buffers);
    std::string whole;
    std::size_t bigSends = 0;
    for (const std::string& piece : sink.sends) {
        whole += piece;
        if (piece.size() > web::ScriptBuffers::kCapacity) {
            ++bigSends;
            // An oversized piece has to begin with its own declaration: nothing pending may be
            // glued in front of it, and the two long lines must not be merged.
            EXPECT_EQ(piece.rfind("AddEnum(", 0), 0u);
        }
    }
    EXPECT_EQ(bigSends, 2u);
    // The expected text is built without any buffer, so a lost, repeated or reordered piece shows
    // up wherever the sends were split.
    std::string expected = web::kWidgetScriptHeader + web::widgetScriptPreamble(1);
    for (std::size_t i = 0; i < local.tree.size(); ++i) expected += linesOf(*local.tree.at(i));
    EXPECT_EQ(whole, expected);
}

TEST(WidgetScriptFlush, StopsAtTheFirstFailedSend) {
    LocalTree local;
    for (int i = 0; i < 2000; ++i) local.tree.add(paddedHeading(&local.app, 100 + i, 200));
    RecordingSink sink;
    sink.failAfter = 1;  // header and preamble go out, the first block fails
    web::ScriptBuffers buffers;
    web::writeWidgetScript(sink, {&local.tree, 1, kClient, nullptr, nullptr}, buffers);
    // The second entry is the send that failed. The 400,000 bytes of lines would cause many more
    // if the walk went on.
    EXPECT_EQ(sink.sends.size(), 2u);
}

TEST(WidgetScriptFrame, StopFlagAndEmptyTree) {
    LocalTree local;
    local.add<PSubLevel>(5, "Main", 0);
    // Already set before the call, so not even the header may be written.
    std::atomic<uint8_t> stop{1};
    web::ScriptBuffers buffers;
    web::StringSink stopped;
    web::writeWidgetScript(stopped, {&local.tree, 1, kClient, nullptr, &stop}, buffers);
    EXPECT_TRUE(stopped.text.empty());
    web::StringSink noTree;
    // A null tree gives no output at all, whereas an existing but empty tree, tested below, still
    // gives header and preamble.
    web::writeWidgetScript(noTree, {nullptr, 1, kClient, nullptr, nullptr}, buffers);
    EXPECT_TRUE(noTree.text.empty());

    Application app;
    ParamTree empty(&app);
    web::StringSink preambleOnly;
    web::writeWidgetScript(preambleOnly, {&empty, 77, kClient, nullptr, nullptr}, buffers);
    EXPECT_EQ(preambleOnly.text, web::kWidgetScriptHeader + web::widgetScriptPreamble(77));
}

TEST(WidgetScriptFrame, AliasesAndElementsWithoutIdWriteNothing) {
    LocalTree local;
    local.add<PSubLevel>(5, "Main", 0);
    local.add<Param>(6, TypeAlias);  // an alias of a test tree: an id, yet never declared
    local.add<PBr>(1);
    auto help = std::make_unique<web::HelpTable>();
    web::fillHelpTable(*help);
    // Set after the fill, so that the alias has a valid help entry. Neither its declaration nor a
    // help line may appear in the result.
    help->texts[6] = "alias help";
    help->flags[6] = 1;
    web::ScriptBuffers buffers;
    web::StringSink sink;
    web::writeWidgetScript(sink, {&local.tree, 1, kClient, help.get(), nullptr}, buffers);
    EXPECT_EQ(sink.text, web::kWidgetScriptHeader + web::widgetScriptPreamble(1) +
                             "AddHeader(5,true,[\"Main\",\"\",\"\"],[\"\",\"\",\"\"]);\n");
}

TEST(HelpTable, LookupRule) {
    auto table = std::make_unique<web::HelpTable>();
    web::fillHelpTable(*table);
    EXPECT_EQ(table->textFor(0), nullptr);
    EXPECT_EQ(table->textFor(-1), nullptr);
    EXPECT_EQ(table->textFor(12000), nullptr);
    EXPECT_EQ(table->textFor(13246), nullptr);
    // A set flag is not enough: an entry with an empty text also gives null, just like one whose
    // flag is 0.
    EXPECT_EQ(table->flags[6637], 1);  // flag 1, empty text
    EXPECT_EQ(table->textFor(6637), nullptr);
    EXPECT_EQ(table->textFor(11078), nullptr);
    EXPECT_EQ(table->flags[524], 0);  // flag 0
    EXPECT_EQ(table->textFor(524), nullptr);
    EXPECT_STREQ(table->textFor(457), "Enables or disables input tilt correction.");
    // A destination column shares one text.
    ASSERT_NE(table->textFor(4217), nullptr);
    // Compares the pointers, not the characters, so the ids must refer to the same stored text.
    // The null check before it is needed because two missing texts would be equal as well.
    EXPECT_EQ(table->textFor(4217), table->textFor(4226));
    EXPECT_EQ(table->textFor(4227), nullptr);
    EXPECT_EQ(table->textFor(4654), nullptr);
    int sent = 0;
    // Adds 1 for each id that has a text. The whole-script test at the end expects the same total,
    // so adding or removing a help text changes both numbers.
    for (int id = 0; id < web::HelpTable::kIds; ++id) sent += table->textFor(id) != nullptr;
    EXPECT_EQ(sent, 48);
    EXPECT_STREQ(table->textFor(5349),
                 "Encodes the stream to make it hard for external parties to take over the stream.\n\n"
                 "(We say \"make it hard\" because in the end, anything can be hacked).");

    // A table never filled gives nothing.
    web::HelpTable blank{};
    // The empty braces set every flag to zero, so the lookup finds nothing even for an id that has
    // a text after filling.
    EXPECT_EQ(blank.textFor(457), nullptr);
}

TEST(HelpTable, HelpLineEscapes) {
    auto table = std::make_unique<web::HelpTable>();
    web::fillHelpTable(*table);
    std::string out;
    web::writeHelpLine(*table, 5349, out);
    EXPECT_EQ(out,
              "WIDGET[5349].help = \"Encodes the stream to make it hard for external parties to take over the "
              "stream.\\n\\n(We say \\\"make it hard\\\" because in the end, anything can be hacked).\";\n");
    // Emptied so that the second comparison sees its own line alone.
    out.clear();
    table->texts[1] = "a\\b\rc";
    table->flags[1] = 1;
    web::writeHelpLine(*table, 1, out);
    EXPECT_EQ(out, "WIDGET[1].help = \"a\\\\b\\rc\";\n");
}

TEST_F(RealTreeTest, WholeScriptHas48HelpLines) {
    auto table = std::make_unique<web::HelpTable>();
    web::fillHelpTable(*table);
    web::StringSink sink;
    web::ScriptBuffers buffers;
    web::writeWidgetScript(sink, {&tree(), 5, kClient, table.get(), nullptr}, buffers);
    std::size_t helpLines = 0;
    // Stepping one past each hit keeps the search from finding the same place again.
    for (std::size_t at = 0; (at = sink.text.find(".help = \"", at)) != std::string::npos; ++at) ++helpLines;
    // Equal to the number of texts in the table, so every id with a help text must be declared in
    // the real tree.
    EXPECT_EQ(helpLines, 48u);
    EXPECT_NE(sink.text.find("WIDGET[4016].help"), std::string::npos);
    EXPECT_EQ(sink.text.find("WIDGET[6637].help"), std::string::npos);
    EXPECT_EQ(sink.text.find("WIDGET[4227].help"), std::string::npos);
}

}  // namespace
