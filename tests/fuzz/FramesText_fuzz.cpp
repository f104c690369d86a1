// SPDX-License-Identifier: GPL-3.0-or-later
// Outside texts on the frames pages: arbitrary display texts, string values,
// option labels and group labels through the split, the escaping, the string
// and enum widget calls and the menu entry. No markup, quote, backslash or
// control byte of an input reaches the page, and every cut ends on a whole
// character reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "params/PEnum.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "web/content/frames/FramesPages.h"
#include "web/content/frames/FramesText.h"
#include "web/content/frames/FramesWidget.h"

namespace {

using web::frames::FramesState;
using web::frames::PageOut;

void require(bool condition) {
    if (!condition) std::abort();
}

// An escaped text: no markup, quote, backslash or control byte; each "&" opens "&#digits;".
void checkInert(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        require(c >= 0x20 && c != 0x7F && c != '<' && c != '>' && c != '"' && c != '\'' && c != '\\');
        if (c != '&') continue;
        std::size_t j = i + 1;
        require(j < text.size() && text[j] == '#');
        for (++j; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
        }
        require(j > i + 2 && j < text.size() && text[j] == ';');
        i = j;
    }
}

// The text between `open` and the next `close`; the rest after it.
std::string_view between(std::string_view& page, std::string_view open, std::string_view close) {
    const auto start = page.find(open);
    require(start != std::string_view::npos);
    const auto end = page.find(close, start + open.size());
    require(end != std::string_view::npos);
    const std::string_view inside = page.substr(start + open.size(), end - start - open.size());
    page.remove_prefix(end + close.size());
    return inside;
}

class TextParam : public Param {
public:
    TextParam(Application* app, int id, int type, std::string text) : Param(app, id, type), text_(std::move(text)) {}
    const char* getDisplayText(int, int) override { return text_.c_str(); }

private:
    std::string text_;
};

class FuzzGroup : public PSubLevel {
public:
    FuzzGroup(Application* app, int id, int level, std::string text) : PSubLevel(app, id, "G", level), text_(std::move(text)) {}
    const char* getDisplayText(int, int) override { return text_.c_str(); }

private:
    std::string text_;
};

std::string capture(const std::function<void(PageOut&)>& write) {
    std::string page;
    PageOut out([&page](const char* data, std::size_t size) { page.append(data, size); });
    write(out);
    out.flush();
    return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // As a worker writes the pages: under the settings lock.
    settingsLock().lock();
    BoundedLockHold settings(settingsLock(), std::adopt_lock);
    // Parts split at NUL: a display text, a string value, then option labels.
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size && parts.size() < 40; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    while (parts.size() < 3) parts.emplace_back();

    // The escaper alone with a limit from the input.
    char bounded[300];
    const std::size_t limit = size ? data[0] % 256 : 0;
    const std::size_t used = web::frames::appendEscaped(bounded, 0, limit, parts[0]);
    require(used <= limit && bounded[used] == '\0');
    checkInert(std::string_view(bounded, used));

    Application app;
    ParamTree tree(&app);
    auto state = std::make_unique<FramesState>();

    TextParam shown(&app, 31, 31, parts[0]);
    std::string page = capture([&](PageOut& out) REQUIRES(settingsLock()) { web::frames::writeFramesWidget(out, *state, shown, shown); });
    std::string_view rest(page);
    checkInert(between(rest, "BoxIn(31, 'panel2', '", "', 3, 'enabled', false, 100, 50)"));

    PString text(&app, 17, 20000, "");
    text.setText(parts[1]);
    page = capture([&](PageOut& out) REQUIRES(settingsLock()) { web::frames::writeFramesWidget(out, *state, text, text); });
    rest = page;
    const std::string_view value = between(rest, "WidgetString(17, '", "') + BoxOut()");
    require(value.size() <= 8192);
    checkInert(value);

    std::vector<EnumOption> options;
    for (std::size_t i = 2; i < parts.size(); ++i) options.push_back({static_cast<int32_t>(i), "t", parts[i]});
    PEnum choice(&app, 11, &options, 2, true);
    choice.setValueText(0, parts[1].substr(0, 100));
    page = capture([&](PageOut& out) REQUIRES(settingsLock()) { web::frames::writeFramesWidget(out, *state, choice, choice); });
    rest = page;
    std::string_view list = between(rest, "WidgetEnum(11, '", "') + BoxOut()");
    while (!list.empty()) {
        require(list.substr(0, 7) == "<option");
        const auto open = list.find('>');
        require(open != std::string_view::npos);
        list.remove_prefix(open + 1);
        const auto close = list.find("</option>");
        require(close != std::string_view::npos);
        checkInert(list.substr(0, close));
        list.remove_prefix(close + 9);
    }

    tree.add(std::make_unique<FuzzGroup>(&app, param_id::kMainGroup, 0, parts[0]));
    page = capture([&](PageOut& out) REQUIRES(settingsLock()) {
        web::frames::FramesContext context{out, &tree, *state, param_id::kMainGroup, nullptr};
        web::frames::writeMenuPage(context, 1);
    });
    rest = page;
    const std::string_view label = between(rest, "<font color=#000000>", "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;");
    require(label.size() <= 127);
    checkInert(label);
    return 0;
}
