// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/FramesWidget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/web/support/FramesCapture.h"
#include "web/content/frames/FramesText.h"

namespace {

using web::frames::FramesState;

// Renders one parameter at a time through writeFramesWidget and returns the text. The tree is
// declared after the application it points to, so it is destroyed first; one FramesState serves
// every write of a test.
struct Widgets : ::testing::Test {
    Application app;
    ParamTree tree{&app};
    std::unique_ptr<FramesState> state = std::make_unique<FramesState>();

    // The tree takes the parameter over and the returned pointer is only borrowed, valid while the
    // fixture's tree lives. Without a template text the parameter stays as it was constructed.
    template <typename T>
    T* add(std::unique_ptr<T> param, const char* templ = nullptr) {
        T* raw = tree.add(std::move(param));
        if (templ) raw->addTemplate(templ);
        return raw;
    }
    // The parameter stands in for its own entry, so the box size comes from the parameter itself.
    std::string write(Param& param) { return write(param, param); }
    std::string write(Param& param, const Param& entry) {
        return webtest::captureFrames([&](web::frames::PageOut& out) {
            web::frames::writeFramesWidget(out, *state, param, entry);
        });
    }
    // The widget call alone, between the box call and BoxOut().
    std::string call(Param& param) {
        // Takes what lies between the first ") + ", which closes BoxIn, and the last " +
        // BoxOut()". Adding 4 skips the four characters of ") + ", so "BoxIn(...) + Html5(60) +
        // BoxOut()" gives "Html5(60)". A box label holding ") + " would move the start. If either
        // mark is missing, the whole page comes back in angle brackets, so that the failed
        // comparison shows it.
        const std::string page = write(param);
        const auto start = page.find(") + ");
        const auto end = page.rfind(" + BoxOut()");
        if (start == std::string::npos || end == std::string::npos) return "<" + page + ">";
        return page.substr(start + 4, end - start - 4);
    }
};

std::string script(const std::string& box, const std::string& widget) {
    return "<script type=\"text/javascript\">document.write(" + box + " + " + widget + " + BoxOut());</script>";
}

// Feeds the slider writer positions and step counts directly, even ones such as NaN. All three
// positions are the same number, and setPosition refuses every change.
class SliderStub : public Param, public ParamSlider {
public:
    SliderStub(Application* app, int id, float position, float steps)
        : Param(app, id, TypeFloat), position_(position), steps_(steps) {
        // The text before the bar is the slider's label, the text after it the value shown beside
        // the position.
        templates.add("Gain|0.25 dB", ConversionKind::None, id);
    }
    float getPosition() const override { return position_; }
    float getSavedPosition() const override { return position_; }
    float getDefaultPosition() const override { return position_; }
    float getStepCount() const override { return steps_; }
    bool setPosition(float) override { return false; }

private:
    float position_;
    float steps_;
};

// A parameter that is also a FramesLink, with the link's own type code. The upload flag picks
// between a file form and a plain anchor.
class LinkStub : public Param, public web::frames::FramesLink {
public:
    LinkStub(Application* app, int id, std::string url, bool upload)
        : Param(app, id, web::frames::FramesLink::kTypeCode), url_(std::move(url)), upload_(upload) {
        templates.add("Update|", ConversionKind::None, id);
    }
    std::string linkUrl() const override { return url_; }
    bool linkUpload() const override { return upload_; }

private:
    std::string url_;
    bool upload_;
};

// The one test that compares a whole script element for a bool, box call included; the bool cases
// below look at the widget call only. The box title is the template text before the bar.
TEST_F(Widgets, WholeScriptElementOfABool) {
    auto* flag = add(std::make_unique<PBool>(&app, 500, true), "Enable|%s");
    EXPECT_EQ(write(*flag), script("BoxIn(500, 'panel2', 'Enable', 2, 'enabled', false, 100, 50)",
                                   "WidgetBool(500, 0, 'on', 'Enable', 0)"));
}

// The second argument follows the stored value alone: 0 for true, 1 for false. showInverted swaps
// the words on and off and sets the last argument, but leaves that number as it is: an inverted
// true gives 0 with 'off'. A disabled parameter adds "-disabled" to the word.
TEST_F(Widgets, BoolCases) {
    struct Case {
        bool value;
        bool enabled;
        bool inverted;
        const char* expected;
    };
    const Case cases[] = {
        {true, true, false, "WidgetBool(7, 0, 'on', 'B', 0)"},
        {true, false, false, "WidgetBool(7, 0, 'on-disabled', 'B', 0)"},
        {false, true, false, "WidgetBool(7, 1, 'off', 'B', 0)"},
        {false, false, false, "WidgetBool(7, 1, 'off-disabled', 'B', 0)"},
        {true, true, true, "WidgetBool(7, 0, 'off', 'B', 1)"},
        {false, true, true, "WidgetBool(7, 1, 'on', 'B', 1)"},
    };
    for (const Case& c : cases) {
        // A fresh application and parameter for each case keep one case's enabled and inverted
        // settings out of the next.
        Application a;
        PBool flag(&a, 7, c.value);
        flag.addTemplate("B|%s");
        flag.setEnabled(c.enabled);
        flag.showInverted = c.inverted ? 1 : 0;
        EXPECT_EQ(call(flag), c.expected) << c.value << c.enabled << c.inverted;
    }
}

// The third argument is one divided by the step count: 200 steps give 0.005000 and 10000 give
// 0.000100, the smallest of these that six decimals still show. The last argument is 1 for an
// enabled parameter and 0 for a disabled one.
TEST_F(Widgets, SliderPrintsPositionAndStepAndNeverANonFiniteNumber) {
    SliderStub quarter(&app, 20, 0.25f, 200.0f);
    EXPECT_EQ(call(quarter), "WidgetSlider(20, 0.250000, 0.005000, '0.25 dB', 'Gain', 1)");
    SliderStub fine(&app, 21, 1.0f, 10000.0f);
    EXPECT_EQ(call(fine), "WidgetSlider(21, 1.000000, 0.000100, '0.25 dB', 'Gain', 1)");
    // NaN as position and a division by negative zero, which would be minus infinity, must both
    // come out as 0.000000, because printf's "nan" or "-inf" would not be a number in the script.
    SliderStub broken(&app, 22, std::nanf(""), -0.0f);
    EXPECT_EQ(call(broken), "WidgetSlider(22, 0.000000, 0.000000, '0.25 dB', 'Gain', 1)");
    // An empty range has no steps.
    PInt none(&app, 23, 0, 0, 0);
    none.addTemplate("Outputs|%d");
    none.setEnabled(false);
    EXPECT_EQ(call(none), "WidgetSlider(23, 0.000000, 0.000000, '0', 'Outputs', 0)");
}

// Hex is upper case and filled with zeros to four digits, so 255 becomes 00FF, while 0x123456
// keeps all six digits. A negative number is written as its 64-bit two's complement, so -1 gives
// sixteen F.
TEST_F(Widgets, HexAndDecimal) {
    struct Case {
        int type;
        int64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {TypeHex, 255, "WidgetHex(30, '00FF', 5)"},
        {TypeHex, -1, "WidgetHex(30, 'FFFFFFFFFFFFFFFF', 5)"},
        {TypeHex, 0x123456, "WidgetHex(30, '123456', 5)"},
        {TypeDec, -42, "WidgetDec(30, '-42', 5)"},
    };
    for (const Case& c : cases) {
        Application a;
        PDec number(&a, 30, 0, -100000, 0x7FFFFFFF);
        number.addTemplate("N|%d");
        // The object is a PDec in all cases; the changed type code alone picks WidgetHex or
        // WidgetDec.
        number.typeCode = c.type;
        number.setValue(c.value);
        EXPECT_EQ(call(number), c.expected);
    }
}

// Quotes become numeric references, because the text stands inside a single-quoted script string
// where a raw quote would end it.
TEST_F(Widgets, StringIsEscapedAndAPasswordIsNeverWritten) {
    auto* text = add(std::make_unique<PString>(&app, 40, 64, ""), "Name|%s");
    text->setText("a\"b'c");
    EXPECT_EQ(call(*text), "WidgetString(40, 'a&#34;b&#39;c')");
    text->setText("");
    EXPECT_EQ(call(*text), "WidgetString(40, '')");

    auto* key = add(std::make_unique<PString>(&app, 11286, 64, ""), "New hash|%s");
    key->password = 1;
    key->setText("typed secret");
    // The whole page is searched, not the widget call alone, so the password may not turn up in
    // the box either.
    const std::string page = write(*key);
    EXPECT_NE(page.find("WidgetString(11286, '')"), std::string::npos);
    EXPECT_EQ(page.find("typed secret"), std::string::npos);
}

// The option's number goes into the value attribute and its third member is the visible text,
// escaped like any other; the second member does not appear.
TEST_F(Widgets, EnumOptions) {
    const std::vector<EnumOption> options = {{1, "a", "One"}, {2, "b", "Two \"2\""}};
    auto* choice = add(std::make_unique<PEnum>(&app, 50, &options, 2, true), "Pick|%s");
    choice->setValue(2);
    EXPECT_EQ(call(*choice),
              "WidgetEnum(50, '<option value=\"1\">One</option><option value=\"2\" selected>Two &#34;2&#34;</option>')");
    EXPECT_NE(write(*choice).find("BoxIn(50, 'panel2', 'Pick', -1, 'enabled', false, 100, 50)"), std::string::npos);

    // A text that matches no option is still accepted as a change. The list then grows by an entry
    // with value -9999 that is the selected one, and option 2 loses its mark, so exactly one
    // option stays selected.
    ASSERT_EQ(choice->setValueText(0, "Card X"), SetResult::Changed);
    EXPECT_EQ(call(*choice),
              "WidgetEnum(50, '<option value=\"1\">One</option><option value=\"2\">Two &#34;2&#34;</option>"
              "<option value=\"-9999\" selected>Card X (not detected)</option>')");

    // An empty list writes an empty string as the second argument, not a missing one, so the call
    // keeps its form.
    const std::vector<EnumOption> none;
    auto* empty = add(std::make_unique<PEnum>(&app, 51, &none, 0), "E|%s");
    EXPECT_EQ(call(*empty), "WidgetEnum(51, '')");
}

// The parameter holds a pointer to the vector, so the resize takes effect behind its back. The
// selection stood on the third option; with two left the mark falls back to the last, value 2,
// instead of reading past the end.
TEST_F(Widgets, EnumListShrunkBelowTheSelectionMarksTheLastOption) {
    std::vector<EnumOption> options = {{1, "a", "A"}, {2, "b", "B"}, {3, "c", "C"}};
    auto* choice = add(std::make_unique<PEnum>(&app, 52, &options, 3), "Pick|%s");
    choice->setValue(3);
    options.resize(2);
    EXPECT_EQ(call(*choice), "WidgetEnum(52, '<option value=\"1\">A</option><option value=\"2\" selected>B</option>')");
}

// With type code 13 an option whose text is empty is written bare, without a value attribute. The
// second option, which has a text, keeps its value.
TEST_F(Widgets, CodeThirteenWritesAnEmptyLabelWithoutValue) {
    const std::vector<EnumOption> options = {{1, "a", ""}, {2, "b", "Two"}};
    auto* choice = add(std::make_unique<PEnum>(&app, 53, &options, 1), "Pick|%s");
    choice->typeCode = 13;
    EXPECT_EQ(call(*choice), "WidgetEnum(53, '<option></option><option value=\"2\">Two</option>')");
}

// For these four ids even the box is left out, so the page gets no bytes at all. 10374 lies
// between them and is written, which shows that single ids are skipped and not the range.
TEST_F(Widgets, SkippedEnumerationsWriteNothing) {
    const std::vector<EnumOption> options = {{1, "a", "A"}};
    for (int id : {10371, 10373, 10375, 10377}) {
        Application a;
        PEnum choice(&a, id, &options, 1);
        choice.addTemplate("X|%s");
        EXPECT_EQ(write(choice), "") << id;
    }
    PEnum kept(&app, 10374, &options, 1);
    kept.addTemplate("X|%s");
    EXPECT_NE(write(kept), "");
}

// Each case builds a plain Param, so only the type code can decide the outcome. Codes 1, 22 and 24
// replace the label by a blank, 31 and 41 show it, and an unknown code still yields a complete
// box/BoxOut pair whose text names the number, so the page's layout holds.
TEST_F(Widgets, OtherCasesByTypeCode) {
    struct Case {
        int type;
        const char* box;
        const char* widget;
    };
    const Case cases[] = {
        {1, "BoxIn(60, 'panel2', ' ', 0, 'enabled', false, 100, 50)", "''"},
        {22, "BoxIn(60, 'panel2', ' ', 0, 'enabled', false, 100, 50)", "Html5(60)"},
        {24, "BoxIn(60, 'panel2', ' ', 0, 'enabled', false, 100, 50)", "Html5(60)"},
        {31, "BoxIn(60, 'panel2', 'Label', 3, 'enabled', false, 100, 50)", "WidgetClickableButton(60)"},
        {41, "BoxIn(60, 'closed', 'Label', 0, 'enabled', false, 100, 50)", "WidgetOpenButton(60, 0)"},
        {0, "BoxIn(60, 'empty', ' ', 0, 'enabled', false, 100, 50)", "'  Unknown type 0'"},
        {15, "BoxIn(60, 'empty', ' ', 0, 'enabled', false, 100, 50)", "'  Unknown type 15'"},
        {55, "BoxIn(60, 'empty', ' ', 0, 'enabled', false, 100, 50)", "'  Unknown type 55'"},
    };
    for (const Case& c : cases) {
        Application a;
        Param param(&a, 60, c.type);
        param.templates.add("Label|text", ConversionKind::None, 60);
        EXPECT_EQ(write(param), script(c.box, c.widget)) << c.type;
    }
}

// Width and height are decided separately. The entry's width of -1 means not set, so the
// parameter's 200 is used; the entry's height of 0 counts as a value and wins over the parameter's
// 100.
TEST_F(Widgets, BoxSizeComesFromTheEntryUnlessNegative) {
    auto* flag = add(std::make_unique<PBool>(&app, 70, false), "F|%s");
    flag->displayWidth = 200;
    flag->displayHeight = 100;
    Param entry(&app, 70, TypeAlias);
    entry.displayWidth = -1;
    entry.displayHeight = 0;
    EXPECT_NE(write(*flag, entry).find("BoxIn(70, 'panel2', 'F', 2, 'enabled', false, 200, 0)"), std::string::npos);
}

// A link goes out as HTML and not through document.write. The id is part of the file field's name,
// as in selectedFile7, and the form's script looks the field up by it, so both must be built from
// the same number.
TEST_F(Widgets, LinksAreOneEscapedPieceWithoutScript) {
    LinkStub upload(&app, 7, "/upload\"x", true);
    const std::string form = write(upload);
    EXPECT_EQ(form.find("<script"), std::string::npos);
    EXPECT_NE(form.find("<form name=\"7\" action=\"/upload&#34;x\""), std::string::npos);
    EXPECT_NE(form.find("name=\"selectedFile7\" id=\"selectedFile7\""), std::string::npos);
    EXPECT_NE(form.find("value=\"Update\""), std::string::npos);
    EXPECT_NE(form.find("getElementById('selectedFile7')"), std::string::npos);
    // The ampersand and angle brackets of the address are turned into references too; the browser
    // turns them back before it follows the link.
    LinkStub plain(&app, 8, "http://x/?a=1&b=<2>", false);
    EXPECT_EQ(write(plain),
              "<div style=\"float: left;\" >\"&nbsp;<a href=\"http://x/?a=1&#38;b=&#60;2&#62;\"><font size=2 "
              "color=#FFFFFF>Update</font></a></div>\"");
}

// No "<", raw quote or backslash of an outside text reaches the page.
void expectInert(const std::string& page, const std::string& payloadPart) {
    // The page's own script element holds "<", so a search for that character alone would always
    // hit. The closing tag followed by an opening one can only come from the text. The backslash
    // is searched in the whole page, since the writer itself puts none there.
    EXPECT_EQ(page.find("</script><script>"), std::string::npos) << page;
    EXPECT_EQ(page.find(payloadPart), std::string::npos) << page;
    EXPECT_EQ(page.find('\\'), std::string::npos) << page;
}

TEST_F(Widgets, InjectedTextsStayInert) {
    // The payload tries each way out of the string: a closing script tag, a quote, a backslash and
    // an ampersand.
    const std::string payload = "x</script><script>alert(1)</script>'\\&";
    auto* text = add(std::make_unique<PString>(&app, 80, 200, ""), "S|%s");
    text->setText(payload);
    const std::string page = write(*text);
    expectInert(page, "'\\");
    EXPECT_NE(page.find("WidgetString(80, 'x&#60;/script&#62;&#60;script&#62;alert(1)&#60;/script&#62;&#39;&#92;&#38;')"),
              std::string::npos);

    // The same text as an option's visible text, which lands inside markup that is itself inside a
    // script string.
    std::vector<EnumOption> options = {{1, "a", payload}};
    auto* choice = add(std::make_unique<PEnum>(&app, 81, &options, 1), "E|%s");
    expectInert(write(*choice), "'\\");

    // A label with the payload in a template's label and value text.
    Param odd(&app, 82, 31);
    // The label part before the bar is "a<b>'c"; the 3 that follows in the searched text is the
    // next BoxIn argument, so the match is sure to be the box title.
    odd.templates.add("a<b>'c|d\"e\\", ConversionKind::None, 82);
    const std::string button = write(odd);
    EXPECT_NE(button.find("'a&#60;b&#62;&#39;c', 3"), std::string::npos) << button;
}

// 30 x and one "<" make 31 characters, so two of the three "<" are dropped and the remaining one
// is written as a whole reference. Cutting after the escaping would leave 30 x and a lone "&".
TEST_F(Widgets, LabelIsCutAtThirtyOneBeforeEscaping) {
    Param p(&app, 90, 31);
    const std::string label = std::string(30, 'x') + "<<<";
    p.templates.add((label + "|v").c_str(), ConversionKind::None, 90);
    EXPECT_NE(write(p).find("'" + std::string(30, 'x') + "&#60;', 3"), std::string::npos);
}

// The split is at the first bar, and later bars are removed from the value: "A|B|C" gives "A" and
// "BC". Without a bar all is label; a null pointer gives two empty parts. A label of 40 characters
// keeps 31, and the value is cut by its own limit.
TEST(FramesText, SplitCases) {
    struct Case {
        const char* text;
        const char* label;
        const char* value;
    };
    const std::string longLabel(40, 'L');
    const std::string longValue(40, 'V');
    // The case table stores only the pointer from c_str(), so this string has to outlive the loop.
    const std::string both = longLabel + "|" + longValue;
    const Case cases[] = {
        {"A|B", "A", "B"},
        {"A|B|C", "A", "BC"},
        {"|B", "", "B"},
        {"A|", "A", ""},
        {"x", "x", ""},
        {"", "", ""},
        {nullptr, "", ""},
        {both.c_str(), "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV"},
    };
    for (const Case& c : cases) {
        const auto split = web::frames::splitDisplayText(c.text);
        EXPECT_STREQ(split.label, c.label);
        EXPECT_STREQ(split.value, c.value);
    }
}

// Control bytes are written as decimal references, so 0x1f becomes &#31; and 0x7f becomes &#127;.
// The byte 0xb5 is above ASCII and passes unchanged.
TEST(FramesText, EscapesEverySpecialByteAndKeepsTheRest) {
    char out[256];
    const std::string in = std::string("a\"'<>&\\\x01\x1f\x7f\xb5z");
    // The limit of 255 leaves the last byte of the array for the terminating zero. The second call
    // starts at position 0 again and overwrites the first result.
    web::frames::appendEscaped(out, 0, 255, in);
    EXPECT_STREQ(out, "a&#34;&#39;&#60;&#62;&#38;&#92;&#1;&#31;&#127;\xb5z");
    web::frames::appendEscaped(out, 0, 255, "Plain label 1.5 dB (max)");
    EXPECT_STREQ(out, "Plain label 1.5 dB (max)");
}

// A quote needs five bytes. After "abcd" that makes 9, so a limit of 8 stops at 4 and the "e" is
// not moved up into the gap; a limit of 9 takes the reference whole and has no room left for the
// "e". The result is the position after the last byte written.
TEST(FramesText, ACutNeverSplitsAReference) {
    char out[16];
    EXPECT_EQ(web::frames::appendEscaped(out, 0, 8, "abcd\"e"), 4u);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(web::frames::appendEscaped(out, 0, 9, "abcd\"e"), 9u);
    EXPECT_STREQ(out, "abcd&#34;");
}

// After 8190 letters the first quote would end at 8195, beyond 8192, so both quotes are dropped
// and two bytes stay unused.
TEST_F(Widgets, LongStringIsCutAt8192OnAReferenceBoundary) {
    auto* text = add(std::make_unique<PString>(&app, 95, 10000, ""), "S|%s");
    text->setText(std::string(8190, 'a') + "\"\"");
    EXPECT_EQ(call(*text), "WidgetString(95, '" + std::string(8190, 'a') + "')");
}

// Uses the tree that buildParameters makes instead of a stub: parameter 6998 must come out with
// position and step both zero. The null check is an ASSERT, as the next line dereferences the
// pointer.
TEST_F(Widgets, OutputOfTheRealSecurityPageHasNoNonFiniteNumber) {
    Application a;
    ParamTree real(&a);
    buildParameters(real, ParamBuilderContext{});
    Param* outputs = real.getParam(6998);
    ASSERT_NE(outputs, nullptr);
    EXPECT_NE(call(*outputs).find("0.000000, 0.000000"), std::string::npos) << call(*outputs);
}

}  // namespace
