// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>

#include "params/PLayout.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "web/content/frames/FramesPages.h"
#include "web/content/frames/FramesText.h"

namespace web::frames {
namespace {

// Writes the menu frame: the path from the main group down to the selected group, with the
// subgroups of some groups on that path listed around it. buildChain first records the path from
// the selection upwards; writeMenuPage then decides which path groups are open so that the list
// stays near a line budget, and level writes the result from the top down. The order is fixed,
// since the open flags are indexed by chain position and level relies on both.
constexpr int kChainSize = 64;
constexpr int kMenuLines = 32;
constexpr std::size_t kLabelChars = 127;

struct Menu {
    FramesContext& c;
    ParamTree& tree;
    int session;
    // chain[0] is the selected group and higher positions are its ancestors. open[i] tells whether
    // the subgroups of chain[i] are listed.
    const PSubLevel* chain[kChainSize] = {};
    bool open[kChainSize] = {};
    int length = 0;
    // Position at which the descent ends. It is 1 when the selected group has no subgroups: its
    // parent then lists it among its siblings.
    int lowest = 0;

    template <typename Visit>
    void forEachSubGroup(const Param& group, Visit visit) const REQUIRES(settingsLock()) {
        // The cursor carries the search position between calls, so it must start at -1 and live as
        // long as the loop.
        int cursor = -1;
        for (Param* sub = tree.nextSubGroup(group.id, group.id, &cursor); sub;
             sub = tree.nextSubGroup(group.id, sub->id, &cursor)) {
            if (sub->isShown()) visit(*sub);
        }
    }

    int subGroupCount(int position) const REQUIRES(settingsLock()) {
        // Position `length` is asked for when a lone group without subgroups moves `lowest` to 1,
        // hence the range test.
        if (position < 0 || position >= length) return 0;
        int count = 0;
        forEachSubGroup(*chain[position], [&](const Param&) { ++count; });
        return count;
    }

    void buildChain() {
        Param* found = tree.getParam(c.menuElementId);
        // A parameter that is no group heading has no place in the menu.
        const auto* g = found && found->typeCode == TypeSubLevel ? dynamic_cast<const PSubLevel*>(found) : nullptr;
        while (g && length < kChainSize) {
            chain[length++] = g;
            if (g->level == 0) break;
            const PSubLevel* parent = nullptr;
            // The parent is the nearest earlier heading exactly one level up. With levels 0, 1, 2,
            // 2 and the last one selected, the scan passes the other 2, takes the 1 and then the
            // 0. Without such a heading the chain ends early.
            for (int i = tree.indexOf(g->id) - 1; i >= 0 && !parent; --i) {
                Param* p = tree.at(static_cast<std::size_t>(i));
                if (p->typeCode != TypeSubLevel) continue;
                const auto* candidate = dynamic_cast<const PSubLevel*>(p);
                if (candidate && candidate->level == g->level - 1) parent = candidate;
            }
            g = parent;
        }
    }

    void entry(Param& group) REQUIRES(settingsLock()) {
        const bool selected = group.id == c.menuElementId;
        PageOut& out = c.out;
        out.put(selected ? "<div style=\"background-image: url(/image/web__subselection_headerselected.png); width:100%; "
                           "height:21px; left:4px; top:3px;\">"
                         : "<div style=\"background-image: url(/image/web__subselection_headernotselected.png); "
                           "width:100%; height:21px; left:4px; top:3px;\">");
        out.put("<a href=\"../left/");
        out.print("%d", group.id);
        out.print("?%d", session);
        // The link reloads the menu and the handler loads the settings frame with its current
        // width. Group 5 in session 7 gives '../right/5,'+parent.right.innerWidth+'?7'.
        out.put("\" onClick=\"parent.right.location='../right/");
        out.print("%d", group.id);
        out.put(",'+parent.right.innerWidth+");
        out.print("'?%d'", session);
        out.put("\"><font color=#");
        out.put(selected ? "000000>" : "FFFFFF>");
        const auto* heading = dynamic_cast<const PSubLevel*>(&group);
        for (int i = 0; heading && i < heading->level; ++i) out.put("&nbsp;&nbsp;&nbsp;");
        char label[kLabelChars + 1];
        const char* text = group.getDisplayText(2, 0);
        // The limit counts escaped characters, so a label full of references shows fewer than 127.
        const std::size_t used = appendEscaped(label, 0, kLabelChars, text ? text : "");
        out.put(std::string_view(label, used));
        std::string spaces;
        for (int i = 0; i < 40; ++i) spaces += "&nbsp;";
        out.put(spaces);
        out.put("</font></a>");
        out.put("</div>\n");
    }

    void level(int i) REQUIRES(settingsLock()) {
        const PSubLevel* g = chain[i];
        // A hidden group takes the whole branch below it out of the menu.
        if (!g->isShown()) return;
        entry(const_cast<PSubLevel&>(*g));
        if (open[i]) {
            forEachSubGroup(*g, [&](Param& sub) REQUIRES(settingsLock()) {
                // The path continues in its place among the siblings; other subgroups get a single
                // line.
                if (i > lowest && sub.id == chain[i - 1]->id) {
                    level(i - 1);
                } else {
                    entry(sub);
                }
            });
        } else if (i > lowest) {
            level(i - 1);
        }
    }
};

}  // namespace

void writeMenuPage(FramesContext& c, int session) REQUIRES(settingsLock()) {
    if (!c.tree) return;
    PageOut& out = c.out;
    out.put("<html>\n");
    out.put("<head>\n");
    out.put("<title>Velkor Tessarel Encoder web interface - index</title>\n");
    out.put("<style type=\"text/css\">\n");
    out.put("a { text-decoration:none; }\n");
    out.put("</style>\n");
    out.put("</head>\n");
    out.put("<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; \">\n");

    Menu menu{c, *c.tree, session};
    menu.buildChain();
    if (menu.length > 0) {
        int cursor = -1;
        const int id = menu.chain[0]->id;
        // Hidden subgroups count here, unlike in subGroupCount.
        if (!c.tree->nextSubGroup(id, id, &cursor)) menu.lowest = 1;
    }
    const int f = menu.lowest;
    int total = (menu.length - f) + 1 + menu.subGroupCount(f);
    // This group is opened whatever the total is; the budget governs its ancestors alone.
    if (f < kChainSize) menu.open[f] = true;
    for (int i = f + 1; i < menu.length; ++i) {
        // One is taken off because the subgroup on the path is already counted. With a chain of 3
        // and counts 5, 28 and 10 the total starts at 9 and grows to 36, above 32, so both
        // ancestors stay closed. The total never shrinks, so groups near the selection are
        // favoured.
        total += std::max(menu.subGroupCount(i) - 1, 0);
        if (total <= kMenuLines) menu.open[i] = true;
    }

    // A path that does not end at the main group is not drawn; the main group's line stands alone.
    if (c.menuElementId == 0 || menu.length == 0 || menu.chain[menu.length - 1]->id != param_id::kMainGroup) {
        if (Param* root = c.tree->getParam(param_id::kMainGroup)) menu.entry(*root);
    } else {
        menu.level(menu.length - 1);
    }
    out.put("<font size=1><br/></font>\n");
    out.put("</body>\n");
    out.put("</html>\n");
}

}  // namespace web::frames
