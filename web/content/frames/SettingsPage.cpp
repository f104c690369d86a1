// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <climits>
#include <cstring>

#include "params/PLayout.h"
#include "params/ParamTree.h"
#include "web/content/FixedReplies.h"
#include "web/content/frames/FramesHead.h"
#include "web/content/frames/FramesPages.h"
#include "web/content/frames/FramesText.h"
#include "web/content/frames/FramesWidget.h"

namespace web::frames {
namespace {

// Writes the settings page of one group in two walks over the same tree range. The first adds up
// the column units, because the column width and the style and script head depend on them; the
// second writes rules, breaks and widgets in tree order. Columns contain sections and sections
// contain widgets, and the open flags in the page state record which div still needs its end. A
// stop flag is looked at between entries and ends the page where it stands, without the closing
// tags.
bool stopping(const FramesContext& c) { return c.stop && c.stop->load() != 0; }

// Ends the hr-open div that writeSectionRule leaves open. The flag makes a second call do nothing,
// so callers need not know whether a section is open.
void closeSection(FramesContext& c) {
    if (!c.state.sectionOpen) return;
    c.state.sectionOpen = false;
    c.out.put("</div>\n");
    c.out.put("<div class=\"hr-empty-space-below\"></div>\n");
}

// A section lies inside its column, so closeSection has to come before this.
void closeColumn(FramesContext& c) {
    if (!c.state.columnOpen) return;
    c.state.columnOpen = false;
    c.out.put("</div>\n");
    c.out.put("<div class=\"column-horizontal-separator\">&nbsp;</div>\n");
}

void openColumn(FramesContext& c, int columns, bool& noColumnYet) {
    c.out.print("<div class=\"column-%d-cols\">", columns);
    c.state.columnOpen = true;
    noColumnYet = false;
}

void writeSectionRule(FramesContext& c, PHr& rule, bool& noColumnYet) REQUIRES(settingsLock()) {
    // A rule that comes before any break gets a one-unit column of its own.
    if (noColumnYet) openColumn(c, 1, noColumnYet);
    closeSection(c);
    c.state.sectionOpen = true;
    // Each section has two containers with the same id number: the closed one holds just the
    // rule's widget and ends here, the open one takes the widgets that follow until closeSection.
    c.out.print("<div id=\"hr-closed-%d\" class=\"hr-container-closed\">", rule.id);
    c.out.put("<div class=\"hr-top\"></div>");
    writeFramesWidget(c.out, c.state, rule, rule);
    c.out.put("</div>\n");
    c.out.print("<div id=\"hr-open-%d\" class=\"hr-container-open-%d-cols\">", rule.id, rule.columns);
    c.out.put("<div class=\"hr-top\">");
    c.out.print("<div class=\"hr-heading\" onclick=\"clck_openclose(%d);\">&nbsp;", rule.id);
    c.out.put("<B>");
    if (const char* text = rule.getDisplayText(2, 0)) {
        std::size_t length = std::strlen(text);
        // A bar at the very end is the empty value half of the display text and is dropped:
        // "Video|" is shown as "Video". Bars further in stay.
        if (length > 0 && text[length - 1] == '|') --length;
        char heading[FramesState::kBoxTextSize];
        const std::size_t used = appendEscaped(heading, 0, sizeof heading - 1, std::string_view(text, length));
        c.out.put(std::string_view(heading, used));
    }
    c.out.put("</B>");
    c.out.put("</div></div>\n");
    c.out.put("<div class=\"filter-subcontainer\"></div>\n");
}

void writeBreak(FramesContext& c, const PBr& rule, bool& noColumnYet) {
    // Before the first column there is nothing to close.
    if (!noColumnYet) {
        closeSection(c);
        closeColumn(c);
    }
    openColumn(c, rule.columns, noColumnYet);
}

// Rules and breaks are picked out before this is asked; a type not listed here leaves no trace on
// the page.
bool writesWidget(int type) {
    return type == 1 || (type >= 2 && type <= 13) || type == 17 || (type >= 18 && type <= 20) ||
           (type >= 22 && type <= 29) || type == 31 || type == 32 || type == 33 || type == 46 || type == 49 ||
           type == 50 || type == 52 || type == 54;
}

// Column units across the page: per column the widest section rule, summed.
struct Measure {
    // Holds the columns already ended by a break. The last column has no break after it, so the
    // result is total + column: rules of 1 and 2, a break and a rule of 1 give 2 + 1 = 3.
    int total = 0;
    int column = 0;
    void take(Param& p) {
        if (p.typeCode == TypeHr) {
            if (auto* rule = dynamic_cast<PHr*>(&p)) column = std::max(column, rule->columns);
        } else if (p.typeCode == TypeBr) {
            total += column;
            column = 0;
        }
    }
};

// Walks the group's own members; false when the stop flag ended the walk.
template <typename Visit>
bool walkGroup(FramesContext& c, std::size_t start, int groupLevel, bool measuring, Visit visit)
    REQUIRES(settingsLock()) {
    ParamTree& tree = *c.tree;
    // Once set this stays set: the group's own members come before its first subgroup, and what
    // follows belongs to subgroups. The walk still runs on to the heading that ends the group.
    bool skip = false;
    for (std::size_t i = start; i < tree.size(); ++i) {
        if (stopping(c)) return false;
        Param* entry = tree.at(i);
        bool last = false;
        if (entry->typeCode == TypeSubLevel) {
            const auto* heading = dynamic_cast<const PSubLevel*>(entry);
            // A heading of another class counts as level 0 and so ends the group.
            const int level = heading ? heading->level : 0;
            if (level > groupLevel) {
                skip = true;
            } else {
                last = true;
            }
        }
        if (entry->isShown()) {
            // An alias entry stands for the parameter under its id; one naming none is passed over.
            Param* param = entry->typeCode == TypeAlias ? tree.getParam(entry->id) : entry;
            // While measuring, the target of an alias must be shown too; while writing, the alias
            // entry's own state decides.
            if (param && !(measuring && !param->isShown()) && !skip) visit(*param, *entry);
        }
        if (last) break;
    }
    return true;
}

}  // namespace

int columnWidthFor(int width, int widthProcent, int widthPixels) noexcept {
    if (width <= 0) return FramesState::kDefaultColumnWidth;
    // Keeps the division defined for a page without rules, where the sum is 0.
    const long long units = std::max(widthProcent, 1);
    // Each unit costs 9 pixels and the fixed part comes off once. Width 1000 with 3 and 3 gives
    // (1000 - 27 - 3) / 3 = 323; width 2000 with 1 and 1 gives 1990, cut to 400. A very narrow
    // window can give a negative result.
    long long column = (static_cast<long long>(width) - 9LL * widthProcent - widthPixels) / units;
    column = std::clamp<long long>(column, INT_MIN, INT_MAX);
    return static_cast<int>(std::min<long long>(column, 400));
}

void writeSettingsPage(FramesContext& c, int width, int session) REQUIRES(settingsLock()) {
    if (session < 0) {
        c.out.put(kSessionGoneReply);
        return;
    }
    if (!c.tree || stopping(c)) return;
    ParamTree& tree = *c.tree;
    // An earlier page that was stopped midway returns with its flags still set, so they are
    // cleared before use.
    c.state.columnOpen = c.state.sectionOpen = c.state.filterOpen = false;

    // Only a group heading has members to walk.
    Param* group = tree.getParam(c.menuElementId);
    const auto* heading = group && group->typeCode == TypeSubLevel ? dynamic_cast<const PSubLevel*>(group) : nullptr;
    const int groupLevel = heading ? heading->level : 0;
    // Starts right behind the heading. Without a group heading both walks are skipped and the page
    // has an empty body.
    const std::size_t start = heading ? static_cast<std::size_t>(tree.indexOf(group->id)) + 1 : 0;

    c.state.filterOpen = true;
    c.out.put("<div class=\"filter-container\">");
    c.out.put("<div class=\"filter-content\">");

    Measure measure;
    if (heading && !walkGroup(c, start, groupLevel, true, [&](Param& p, const Param&) { measure.take(p); })) return;
    const int units = measure.total + measure.column;

    // Stored before the style and script writers run, as both receive the state.
    c.state.columnWidth = columnWidthFor(width, units, units);
    c.out.put("<HTML>\n");
    c.out.put("<HEAD>\n");
    c.out.put("<TITLE>Velkor Tessarel Encoder settings overview</TITLE>\n");
    writeSkinCss(c.out, c.state);
    writeWidgetLibrary(c.out, c.state, units, units, session);
    c.out.put("</HEAD>\n");
    c.out.put(
        "<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return false;}\" "
        "onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" oncontextmenu=\"return false;\">\n");
    c.out.put("<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum width 7x54*2 + 20 -->\n");
    c.out.put("\n");
    c.out.put("<!-- -------------------------------------------------------- -->\n");
    c.out.put("<!--                                                          -->\n");
    c.out.put("<!--                    Generated code                        -->\n");
    c.out.put("<!--                                                          -->\n");
    c.out.put("<!-- -------------------------------------------------------- -->\n");
    if (stopping(c)) return;

    if (heading) {
        bool noColumnYet = true;
        const auto write = [&](Param& p, const Param& entry) REQUIRES(settingsLock()) {
            if (p.typeCode == TypeHr) {
                if (auto* rule = dynamic_cast<PHr*>(&p)) writeSectionRule(c, *rule, noColumnYet);
            } else if (p.typeCode == TypeBr) {
                if (auto* rule = dynamic_cast<const PBr*>(&p)) writeBreak(c, *rule, noColumnYet);
            } else if (writesWidget(p.typeCode)) {
                writeFramesWidget(c.out, c.state, p, entry);
            }
        };
        // Stopped: the open divs stay unclosed.
        if (!walkGroup(c, start, groupLevel, false, write)) return;
    }
    // Inner to outer: section, column, then the filter container.
    closeSection(c);
    closeColumn(c);
    if (c.state.filterOpen) {
        c.state.filterOpen = false;
        c.out.put("</div></div>\n");
    }
    c.out.put("</BODY>\n");
    c.out.put("</HTML>\n");
}

}  // namespace web::frames
