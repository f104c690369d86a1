// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/FramesPages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PLayout.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/support/Files.h"
#include "tests/web/support/FramesCapture.h"
#include "web/content/frames/FramesHead.h"

namespace {

using web::frames::FramesContext;
using web::frames::FramesState;
using web::frames::PageOut;

class AliasEntry : public Param {
public:
    AliasEntry(Application* owner, int32_t targetId) : Param(owner, targetId, TypeAlias) {}
};

struct Pages : ::testing::Test {
    Application app;
    ParamTree tree{&app};
    std::unique_ptr<FramesState> state = std::make_unique<FramesState>();
    std::atomic<uint8_t> stop{0};

    template <typename T>
    T* add(std::unique_ptr<T> param, const char* templ = nullptr) {
        T* raw = tree.add(std::move(param));
        if (templ) raw->addTemplate(templ);
        return raw;
    }
    PSubLevel* group(int id, const char* label, int level) {
        return add(std::make_unique<PSubLevel>(&app, id, label, level));
    }
    PBool* flag(int id, const char* templ = "F|%s") { return add(std::make_unique<PBool>(&app, id, false), templ); }

    std::string settings(int element, int width, int session) {
        return webtest::captureFrames([&](PageOut& out) {
            FramesContext c{out, &tree, *state, element, &stop};
            web::frames::writeSettingsPage(c, width, session);
        });
    }
    std::string menu(int element, int session) {
        return webtest::captureFrames([&](PageOut& out) {
            FramesContext c{out, &tree, *state, element, &stop};
            web::frames::writeMenuPage(c, session);
        });
    }
};

const char kBannerEnd[] =
    "<!--                    Generated code                        -->\n"
    "<!--                                                          -->\n"
    "<!-- -------------------------------------------------------- -->\n";

// What follows the page head.
std::string bodyOf(const std::string& page) {
    const auto at = page.find(kBannerEnd);
    return at == std::string::npos ? "<no banner>" : page.substr(at + sizeof kBannerEnd - 1);
}

const char kTail[] = "</div></div>\n</BODY>\n</HTML>\n";

std::string widget(int id) { return "BoxIn(" + std::to_string(id) + ","; }

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST_F(Pages, NegativeSessionGetsOnlyTheRefusal) {
    group(10178, "Main", 0);
    EXPECT_EQ(settings(10178, 1000, -1),
              "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\nSession is no longer active");
}

TEST_F(Pages, GivenSessionStandsInTheScriptAndThePageIsWhole) {
    group(10178, "Main", 0);
    flag(500);
    const std::string page = settings(10178, 1000, 17);
    EXPECT_EQ(page.rfind("<div class=\"filter-container\"><div class=\"filter-content\"><HTML>\n<HEAD>\n<TITLE>", 0), 0u);
    EXPECT_NE(page.find("<script src=\"../objects.js?17\"></script>\n</HEAD>\n"), std::string::npos);
    EXPECT_EQ(bodyOf(page), "<script type=\"text/javascript\">document.write(BoxIn(500, 'panel2', 'F', 2, 'enabled', "
                            "false, 100, 50) + WidgetBool(500, 1, 'off', 'F', 0) + BoxOut());</script>" +
                                std::string(kTail));
}

TEST_F(Pages, WalkEdges) {
    // 0 Main; a member; 10 a deeper group first; 20 the last in the list.
    group(10178, "Main", 0);
    flag(500);
    group(10, "Deep first", 1);
    group(11, "Deeper", 2);
    flag(501);
    group(12, "Other", 1);
    flag(502);
    group(20, "Last", 1);
    EXPECT_EQ(bodyOf(settings(99, 0, 1)), kTail);  // unknown group
    EXPECT_EQ(bodyOf(settings(500, 0, 1)), kTail);  // not a group heading
    EXPECT_EQ(bodyOf(settings(20, 0, 1)), kTail);   // heading last in the list
    EXPECT_EQ(bodyOf(settings(10, 0, 1)), kTail);   // a deeper sub-group first
    const std::string main = bodyOf(settings(10178, 0, 1));
    EXPECT_EQ(count(main, "BoxIn("), 1);
    EXPECT_NE(main.find(widget(500)), std::string::npos);
    EXPECT_NE(bodyOf(settings(12, 0, 1)).find(widget(502)), std::string::npos);
}

TEST_F(Pages, HiddenHeadingEndsTheGroupAndAliasesStandForTheirTarget) {
    group(10178, "Main", 0);
    group(30, "Page", 1);
    PBool* target = flag(600);
    target->setShown(false);
    add(std::make_unique<AliasEntry>(&app, 600));
    PHr* hiddenRule = add(std::make_unique<PHr>(&app, 601, "Hidden", 3));
    hiddenRule->setShown(false);
    add(std::make_unique<AliasEntry>(&app, 601));
    PSubLevel* next = group(31, "Next", 1);
    next->setShown(false);
    flag(602);
    const std::string page = settings(30, 1000, 1);
    // The measure passes over the hidden rule, the writing pass writes both.
    EXPECT_NE(page.find("var width_procent = 0;\n"), std::string::npos);
    EXPECT_EQ(count(page, widget(600)), 1);
    EXPECT_NE(page.find("hr-container-open-3-cols"), std::string::npos);
    EXPECT_EQ(page.find(widget(602)), std::string::npos);
}

TEST_F(Pages, LayoutOfRulesAndBreaks) {
    group(10178, "Main", 0);
    add(std::make_unique<PHr>(&app, 100, "Alpha", 1));
    flag(501, "W1|%s");
    add(std::make_unique<PBr>(&app, 1));
    add(std::make_unique<PHr>(&app, 200, "Beta", 1));
    flag(502, "W2|%s");
    const std::string page = settings(10178, 1000, 1);
    EXPECT_NE(page.find("var width_procent = 2;\n    var width_pixels = 2;\n"), std::string::npos);
    auto rule = [](int id, const char* label) {
        const std::string n = std::to_string(id);
        return "<div id=\"hr-closed-" + n + "\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>" +
               "<script type=\"text/javascript\">document.write(BoxIn(" + n + ", 'closed', '" + label +
               "', 0, 'enabled', false, 100, 50) + WidgetOpenButton(" + n + ", 0) + BoxOut());</script></div>\n" +
               "<div id=\"hr-open-" + n + "\" class=\"hr-container-open-1-cols\"><div class=\"hr-top\">" +
               "<div class=\"hr-heading\" onclick=\"clck_openclose(" + n + ");\">&nbsp;<B>" + label +
               "</B></div></div>\n<div class=\"filter-subcontainer\"></div>\n";
    };
    auto w = [](int id, const char* label) {
        const std::string n = std::to_string(id);
        return "<script type=\"text/javascript\">document.write(BoxIn(" + n + ", 'panel2', '" + label +
               "', 2, 'enabled', false, 100, 50) + WidgetBool(" + n + ", 1, 'off', '" + label +
               "', 0) + BoxOut());</script>";
    };
    const std::string close =
        "</div>\n<div class=\"hr-empty-space-below\"></div>\n</div>\n"
        "<div class=\"column-horizontal-separator\">&nbsp;</div>\n";
    EXPECT_EQ(bodyOf(page), "<div class=\"column-1-cols\">" + rule(100, "Alpha") + w(501, "W1") + close +
                                "<div class=\"column-1-cols\">" + rule(200, "Beta") + w(502, "W2") + close +
                                "</div></div>\n</BODY>\n</HTML>\n");
}

TEST_F(Pages, LayoutEdges) {
    group(10178, "Main", 0);
    // A widget before any column, a rule of four first, two rules and two breaks in a row.
    flag(501);
    add(std::make_unique<PHr>(&app, 100, "Wide", 4));
    add(std::make_unique<PHr>(&app, 101, "", 1));
    add(std::make_unique<PBr>(&app, 4));
    add(std::make_unique<PBr>(&app, 1));
    const std::string body = bodyOf(settings(10178, 1000, 1));
    EXPECT_EQ(body.rfind("<script type=\"text/javascript\">document.write(" + widget(501), 0), 0u);
    EXPECT_LT(body.find(widget(501)), body.find("<div class=\"column-1-cols\">"));
    EXPECT_NE(body.find("class=\"hr-container-open-4-cols\""), std::string::npos);
    EXPECT_NE(body.find("<B></B></div></div>\n<div class=\"filter-subcontainer\"></div>\n</div>\n"
                        "<div class=\"hr-empty-space-below\"></div>\n</div>\n"
                        "<div class=\"column-horizontal-separator\">&nbsp;</div>\n<div class=\"column-4-cols\"></div>\n"
                        "<div class=\"column-horizontal-separator\">&nbsp;</div>\n<div class=\"column-1-cols\"></div>\n"
                        "<div class=\"column-horizontal-separator\">&nbsp;</div>\n</div></div>\n"),
              std::string::npos)
        << body;
}

TEST_F(Pages, BreakFirstOpensItsOwnColumnCount) {
    group(10178, "Main", 0);
    add(std::make_unique<PBr>(&app, 4));
    flag(501);
    EXPECT_EQ(bodyOf(settings(10178, 1000, 1)).rfind("<div class=\"column-4-cols\"><script", 0), 0u);
}

TEST(ColumnWidth, Cases) {
    struct Case {
        int width, procent, pixels, expected;
    };
    const Case cases[] = {
        {100, 4, 4, 15},     {10, 4, 4, -7},         {5000, 2, 2, 400},     {300, 0, 0, 300},
        {0, 4, 4, 224},      {-5, 0, 0, 224},        {2000000000, 0, 0, 400}, {INT_MAX, 1, 1, 400},
        {1, INT_MAX, INT_MAX, -9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::frames::columnWidthFor(c.width, c.procent, c.pixels), c.expected)
            << c.width << " " << c.procent << " " << c.pixels;
    }
}

TEST_F(Pages, StyleSheetAndLibraryShareTheDefaultWidth) {
    group(10178, "Main", 0);
    add(std::make_unique<PHr>(&app, 100, "A", 4));
    // (10 - 36 - 4) / 4 = -7: the style sheet takes 224.
    const std::string page = settings(10178, 10, 1);
    EXPECT_EQ(state->columnWidth, 224);
    EXPECT_NE(page.find("    div.column-1-cols {width: 228px; float: left;}\n"), std::string::npos);
    EXPECT_NE(page.find("    div.column-8-cols {width:1796px; float: left;}\n"), std::string::npos);
    EXPECT_NE(page.find("div.hr-separatorheading {position: relative; top: 0px; width: 224px;"), std::string::npos);
    EXPECT_NE(page.find("div.box {position: relative; left: 5px; top:  0px; width:222px; height: 80px; float: left;}"),
              std::string::npos);
    EXPECT_NE(page.find("\n      w = 222 * width_prc / 100;      h = 80 * height_prc / 100;\n"), std::string::npos);
    // Width 2000000000 gives 400 without overflow.
    EXPECT_NE(settings(10178, 2000000000, 1).find("div.column-1-cols {width: 404px;"), std::string::npos);
}

TEST_F(Pages, StyleSheetWithZeroOrNegativeWidth) {
    for (int width : {0, -7}) {
        state->columnWidth = width;
        const std::string css = webtest::captureFrames([&](PageOut& out) { web::frames::writeSkinCss(out, *state); });
        EXPECT_EQ(state->columnWidth, 224);
        EXPECT_NE(css.find("div.column-1-cols {width: 228px;"), std::string::npos);
        EXPECT_EQ(css.rfind("<!-- -----", 0), 0u);
        EXPECT_EQ(css.substr(css.size() - 13), "</style>\n\n\n\n\n");
    }
}

// Each script block of the library, checked by node.
TEST_F(Pages, WidgetLibraryLinesAndScripts) {
    state->columnWidth = 224;
    const std::string lib = webtest::captureFrames(
        [&](PageOut& out) { web::frames::writeWidgetLibrary(out, *state, 3, 5, 4711); });
    const char* fixed[] = {
        "<!--    Widget generation code - override to make new skin    -->\n",
        "<!--      Remaining JavaScript code. Controls behavior.       -->\n",
        "<script type=\"text/javascript\">\n    var width_procent = 3;\n    var width_pixels = 5;\n",
        "\n      w = 222 * width_prc / 100;      h = 80 * height_prc / 100;\n",
        "</script>\n\n<script src=\"/image/jquery-1.8.3.min.js\"></script>\n"
        "<script src=\"/image/main.js\"></script>\n<script src=\"/image/velkor.js\"></script>\n"
        "<script src=\"../objects.js?4711\"></script>\n",
    };
    for (const char* line : fixed) EXPECT_NE(lib.find(line), std::string::npos) << line;
    EXPECT_TRUE(endsWith(lib, "<script src=\"../objects.js?4711\"></script>\n"));

    const std::string open = "<script type=\"text/javascript\">\n";
    testsupport::TempFolder temp{"tessarel-frames-js"};
    int blocks = 0;
    for (auto at = lib.find(open); at != std::string::npos; at = lib.find(open, at + 1)) {
        const auto start = at + open.size();
        const std::string script = lib.substr(start, lib.find("</script>", start) - start);
        const std::string file = temp.path() + "/block" + std::to_string(blocks++) + ".js";
        std::ofstream(file) << script;
        EXPECT_EQ(std::system(("node --check " + file).c_str()), 0) << script;
    }
    EXPECT_EQ(blocks, 2);
}

// Root 10178 with A (10184: A1, A2) and the given number of further groups.
struct MenuTree : Pages {
    void build(int others) {
        group(10178, "Main", 0);
        group(10184, "A", 1);
        flag(500);
        group(10190, "A1", 2);
        group(10191, "A2", 2);
        for (int i = 0; i < others; ++i) group(10200 + i, "X", 1);
    }
    // The groups of the menu in order, "*" marking the selected one.
    static std::vector<std::string> entries(const std::string& page) {
        std::vector<std::string> out;
        const std::regex entry("headerselected|headernotselected|left/(\\d+)\\?");
        bool selected = false;
        for (std::sregex_iterator it(page.begin(), page.end(), entry), end; it != end; ++it) {
            if ((*it)[1].matched) {
                out.push_back((selected ? "*" : "") + (*it)[1].str());
            } else {
                selected = (*it)[0].str() == "headerselected";
            }
        }
        return out;
    }
};

using Entries = std::vector<std::string>;

TEST_F(MenuTree, RootSelectedThenItsGroups) {
    build(1);
    const std::string page = menu(10178, 3);
    EXPECT_EQ(entries(page), (Entries{"*10178", "10184", "10200"}));
    EXPECT_EQ(count(page, "?3\""), 3);
    EXPECT_EQ(count(page, "'?3'"), 3);
    EXPECT_NE(page.find("<a href=\"../left/10184?3\" onClick=\"parent.right.location='../right/10184,'+parent.right."
                        "innerWidth+'?3'\"><font color=#FFFFFF>&nbsp;&nbsp;&nbsp;A" +
                        [] {
                            std::string s;
                            for (int i = 0; i < 40; ++i) s += "&nbsp;";
                            return s;
                        }() + "</font></a></div>\n"),
              std::string::npos);
    EXPECT_EQ(page.rfind("<html>\n<head>\n<title>Velkor Tessarel Encoder web interface - index</title>\n", 0), 0u);
    EXPECT_TRUE(endsWith(page, "</div>\n<font size=1><br/></font>\n</body>\n</html>\n"));
}

TEST_F(MenuTree, GroupWithSubGroupsAndSessions) {
    build(1);
    const std::string page = menu(10184, 0);
    EXPECT_EQ(entries(page), (Entries{"10178", "*10184", "10190", "10191", "10200"}));
    EXPECT_EQ(count(page, "?0\""), 5);
    EXPECT_EQ(count(page, "'?-1'"), 0);
    EXPECT_EQ(count(menu(10184, -1), "'?-1'"), 5);
    EXPECT_EQ(entries(menu(10190, 1)), (Entries{"10178", "10184", "*10190", "10191", "10200"}));
}

TEST_F(MenuTree, UnknownGroupShowsTheRootAloneUnselected) {
    build(1);
    EXPECT_EQ(entries(menu(20000, 1)), (Entries{"10178"}));
    EXPECT_EQ(entries(menu(500, 1)), (Entries{"10178"}));
}

TEST_F(MenuTree, EstimateOfThirtyTwoOpensTheLevel) {
    // A1 at level 2: (3 - 1) + 1 + 2 = 5, plus the root's groups less one.
    build(27);  // 5 + 27 = 32
    Entries open = entries(menu(10190, 1));
    EXPECT_EQ(open.size(), 31u);
    EXPECT_EQ(Entries(open.begin(), open.begin() + 4), (Entries{"10178", "10184", "*10190", "10191"}));
}

TEST_F(MenuTree, EstimateOfThirtyThreeClosesIt) {
    build(28);
    EXPECT_EQ(entries(menu(10190, 1)), (Entries{"10178", "10184", "*10190", "10191"}));
}

TEST_F(MenuTree, LabelIsEscapedAndCutOnAReference) {
    group(10178, "Main", 0);
    const std::string label = "Say \"hi\" </a>" + std::string(108, 'x') + "\"";  // 5 + 5 + ... reaches 127
    group(10184, label.c_str(), 1);
    const std::string page = menu(10178, 0);
    EXPECT_NE(page.find("Say &#34;hi&#34; &#60;/a&#62;"), std::string::npos);
    EXPECT_EQ(count(page, "</a>"), 2);
    // 3 + 5 + 2 + 5 + 1 + 4 + 1 + 1 + 4 + 108 = 134 > 127: cut before the last whole piece that fits.
    const auto start = page.find("Say &#34;");
    const auto end = page.find("&nbsp;", start);
    const std::string written = page.substr(start, end - start);
    EXPECT_LE(written.size(), 127u);
    EXPECT_EQ(written.back(), 'x');
}

TEST(RealTree, InputPageEscapesItsHeadingAndSecurityPageIsSane) {
    Application app;
    ParamTree tree(&app);
    buildParameters(tree, ParamBuilderContext{});
    auto state = std::make_unique<FramesState>();
    auto page = [&](int element) {
        return webtest::captureFrames([&](PageOut& out) {
            FramesContext c{out, &tree, *state, element, nullptr};
            web::frames::writeSettingsPage(c, 1200, 5);
        });
    };
    const std::string input = page(10188);
    EXPECT_NE(input.find("<B>Input &#38; detilted input</B>"), std::string::npos);
    EXPECT_EQ(input.find("Input & detilted"), std::string::npos);
    const std::string security = page(11792);
    EXPECT_GT(count(security, "BoxIn("), 100);
    EXPECT_EQ(security.find("inf"), std::string::npos);
    EXPECT_EQ(security.find("nan"), std::string::npos);
    EXPECT_TRUE(endsWith(security, kTail));
}

}  // namespace
