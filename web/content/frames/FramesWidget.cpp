// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/frames/FramesWidget.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/BoundedFormat.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/Param.h"
#include "params/ParamSlider.h"
#include "web/content/frames/FramesText.h"

namespace web::frames {
namespace {

// Turns one parameter into the script element that draws it. The widget call for the parameter's
// type is built first in state.widgetText, with state.boxText as scratch space for option elements
// and string values; only then is the BoxIn call formatted into state.boxText, and both go to the
// output. The order matters because the page's parameters share these two buffers. Links leave
// this path early and go out as plain HTML. Labels and values are escaped before they are placed
// between script quotes, so a quote in a label becomes a character reference and does not end the
// string.
constexpr std::size_t kWidgetChars = FramesState::kWidgetTextSize - 2;  // 32767
constexpr std::size_t kBoxChars = FramesState::kBoxTextSize - 1;        // 8192

// Appends to a bounded text, cut at `limit` characters.
std::size_t appendCut(char* text, std::size_t used, std::size_t limit, const char* piece, std::size_t length) {
    // A full text stays as it is. The test also keeps `limit - used` from wrapping around, as both
    // are unsigned.
    if (used >= limit) return used;
    const std::size_t take = length < limit - used ? length : limit - used;
    std::memcpy(text + used, piece, take);
    used += take;
    text[used] = '\0';
    return used;
}

__attribute__((format(printf, 3, 4))) std::size_t printInto(char* text, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::size_t length = formatBounded(text, size, format, arguments);
    va_end(arguments);
    return length;
}

// Types whose own display text is fetched and split into label and value; the rest work with a
// blank pair.
bool takesTemplate(int type) {
    return (type >= 2 && type <= 13) || type == 17 || type == 31 || type == 41 || type == 50 ||
           type == FramesLink::kTypeCode;
}

bool isCanvas(int type) {
    return (type >= 18 && type <= 20) || (type >= 22 && type <= 29) || type == 32 || type == 33 || type == 46 ||
           type == 49 || type == 52;
}

// 10374 lies between the two ranges and is still written.
bool isSkippedEnum(int id) { return (id >= 10371 && id <= 10373) || (id >= 10375 && id <= 10377); }

// "%f" of a number that is not finite would print a name no script knows.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

// Sized for the longer half of a split: 32 characters as five-character references need 160 bytes
// plus the NUL. A text that needs more ends at a whole reference.
struct Escaped {
    char text[SplitText::kValueChars * 5 + 1];
};
Escaped escaped(const char* source) {
    Escaped result;
    appendEscaped(result.text, 0, sizeof result.text - 1, source);
    return result;
}

// The enum case: one option element per option, the extra item last.
void writeEnumCall(FramesState& state, Param& param) REQUIRES(settingsLock()) {
    char* const widget = state.widgetText;
    std::size_t used = printInto(widget, kWidgetChars + 1, "WidgetEnum(%d, '", param.id);
    // A parameter of another class, or one with neither options nor the extra item, yields an
    // empty list: WidgetEnum(7, '').
    if (auto* choice = dynamic_cast<PEnum*>(&param)) {
        const std::vector<EnumOption>* options = choice->options();
        const int count = options ? static_cast<int>(options->size()) : 0;
        const bool extra = choice->isExtraActive();
        const int n = count + (extra ? 1 : 0);
        // An index outside the list is pulled to its nearest end. With 3 options and the extra
        // item n is 4, so 9 becomes 3, the extra item, and -1 becomes 0.
        int selected = choice->getSelectedIndex();
        if (selected > n - 1) selected = n - 1;
        if (selected < 0) selected = 0;
        const std::string extraLabel = extra ? choice->extraLabel() : std::string();
        for (int i = 0; i < n; ++i) {
            // The extra item sits one past the options, so `options` is not read for it and may be
            // null when it is the sole item.
            const bool isExtra = i == count;
            const int32_t value = isExtra ? PEnum::kExtraValue : (*options)[static_cast<std::size_t>(i)].value;
            const std::string& label = isExtra ? extraLabel : (*options)[static_cast<std::size_t>(i)].label;
            // Each option is put together in boxText and then copied to the widget text. This is
            // possible because the BoxIn call is not formatted until the widget call is complete.
            char* const option = state.boxText;
            std::size_t length = 0;
            // For type 13 an empty label gives an option with neither a value nor a selected mark,
            // even when its index is the selected one.
            if (param.typeCode == 13 && label.empty()) {
                length = printInto(option, kBoxChars + 1, "<option>");
            } else {
                length = printInto(option, kBoxChars + 1, "<option value=\"%d\"%s>", value, i == selected ? " selected" : "");
            }
            length = appendEscaped(option, length, kBoxChars, label);
            length = appendCut(option, length, kBoxChars - 1, "</option>", 9);
            used = appendCut(widget, used, kWidgetChars, option, length);
        }
    }
    appendCut(widget, used, kWidgetChars, "')", 2);
}

void writeLink(PageOut& out, FramesState& state, Param& param, const FramesLink* link, const char* label) {
    char url[FramesLink::kUrlChars * 5 + 1];
    const std::string text = link ? link->linkUrl() : std::string();
    // The address is cut to 127 characters before escaping, so the limit counts source characters
    // and not the longer references.
    appendEscaped(url, 0, sizeof url - 1, std::string_view(text).substr(0, FramesLink::kUrlChars));
    const Escaped caption = escaped(label);
    std::size_t length = 0;
    // An upload becomes a form that posts to the address: the visible button opens the hidden file
    // input, and choosing a file submits the form. The parameter id ties button and input
    // together. A null link takes the other branch with an empty address.
    if (link && link->linkUpload()) {
        length = printInto(state.widgetText, kWidgetChars + 1,
                           "<div style=\"float: left;\" ><form name=\"%d\" action=\"%s\" enctype=\"multipart/form-data\" "
                           "method=\"post\"><input type=\"file\" name=\"selectedFile%d\" id=\"selectedFile%d\" "
                           "style=\"display: none;\" onchange=\"form.submit()\"/><input type=\"submit\" value=\"%s\" "
                           "onclick=\"event.preventDefault(); document.getElementById('selectedFile%d').click();\" "
                           "/></form></div>",
                           param.id, url, param.id, param.id, caption.text, param.id);
    } else {
        length = printInto(state.widgetText, kWidgetChars + 1,
                           "<div style=\"float: left;\" >\"&nbsp;<a href=\"%s\"><font size=2 color=#FFFFFF>%s</font></a>"
                           "</div>\"",
                           url, caption.text);
    }
    out.put(std::string_view(state.widgetText, length));
}

}  // namespace

void writeFramesWidget(PageOut& out, FramesState& state, Param& param, const Param& entry) REQUIRES(settingsLock()) {
    const int type = param.typeCode;
    const int id = param.id;
    if ((type == 11 || type == 12 || type == 13 || type == 50) && isSkippedEnum(id)) return;

    // The constant contains a bar, so types without a template get a blank label and value and no
    // missing split is reported for them.
    const SplitText split = splitDisplayText(takesTemplate(type) ? param.getDisplayText(2, 0) : " | ");
    const Escaped label = escaped(split.label);
    const Escaped value = escaped(split.value);

    if (type == FramesLink::kTypeCode) {
        // FramesLink does not derive from Param, so this is a cross-cast: it succeeds when the
        // object's class inherits from both and gives null otherwise.
        writeLink(out, state, param, dynamic_cast<const FramesLink*>(&param), split.label);
        return;
    }

    char* const widget = state.widgetText;
    const std::size_t widgetSize = kWidgetChars + 1;
    const char* style = "panel2";
    int textAlign = 0;
    const bool enabled = param.isEnabled();

    if (type == 1) {
        printInto(widget, widgetSize, "''");
    } else if (type == 2) {
        auto* flag = dynamic_cast<PBool*>(&param);
        const int on = flag && flag->value() ? 1 : 0;
        const int inverted = flag && flag->showInverted.load() ? 1 : 0;
        // The word shows the displayed state, while the second argument is the opposite of the
        // stored one. Stored off with showInverted set gives WidgetBool(id, 1, 'on', label, 1).
        const char* word = (on ^ inverted) ? (enabled ? "on" : "on-disabled") : (enabled ? "off" : "off-disabled");
        printInto(widget, widgetSize, "WidgetBool(%d, %d, '%s', '%s', %d)", id, on ? 0 : 1, word, label.text, inverted);
        textAlign = 2;
    } else if (type >= 3 && type <= 8) {
        const ParamSlider* slider = asSlider(&param);
        const float position = slider ? slider->getPosition() : 0.0f;
        // The step is the fraction of the track for one count: 4 steps give 0.25. A count of zero
        // gives infinity, which finiteOrZero turns into 0 below.
        const float step = slider ? 1.0f / slider->getStepCount() : 0.0f;
        printInto(widget, widgetSize, "WidgetSlider(%d, %f, %f, '%s', '%s', %d)", id, finiteOrZero(position),
                  finiteOrZero(step), value.text, label.text, enabled ? 1 : 0);
        textAlign = -2;
    } else if (type == 9 || type == 10) {
        auto* number = dynamic_cast<PInt*>(&param);
        auto* decimal = dynamic_cast<PDec*>(&param);
        const long long stored = number ? static_cast<long long>(number->value()) : 0;
        // The digit count is just passed on to the script; the padding of the hex text is fixed at
        // four, so 255 is sent as '00FF'.
        const int digits = decimal ? decimal->digitCount : 5;
        if (type == 9) {
            printInto(widget, widgetSize, "WidgetHex(%d, '%04llX', %d)", id, static_cast<unsigned long long>(stored),
                      digits);
        } else {
            printInto(widget, widgetSize, "WidgetDec(%d, '%lld', %d)", id, stored, digits);
        }
    } else if (type == 11 || type == 12 || type == 13 || type == 50) {
        writeEnumCall(state, param);
        textAlign = -1;
    } else if (type == 17) {
        auto* string = dynamic_cast<PString*>(&param);
        // A password is never sent to a browser.
        const std::string text = string && !string->isPassword() ? string->text() : std::string();
        // boxText is borrowed for the escaped string until the call below has copied it.
        appendEscaped(state.boxText, 0, kBoxChars, text);
        printInto(widget, widgetSize, "WidgetString(%d, '%s')", id, state.boxText);
        textAlign = -1;
    } else if (isCanvas(type)) {
        printInto(widget, widgetSize, "Html5(%d)", id);
    } else if (type == 31) {
        printInto(widget, widgetSize, "WidgetClickableButton(%d)", id);
        textAlign = 3;
    } else if (type == 41) {
        printInto(widget, widgetSize, "WidgetOpenButton(%d, 0)", id);
        style = "closed";
    } else {
        printInto(widget, widgetSize, "'%s Unknown type %d'", value.text, type);
        style = "empty";
    }

    // The entry's size wins from 0 upwards, so 0 is a real setting and a negative number means
    // unset. An alias with width -1 and height 40 takes its width from the parameter and keeps its
    // own height.
    const int width = entry.displayWidth.load() >= 0 ? entry.displayWidth.load() : param.displayWidth.load();
    const int height = entry.displayHeight.load() >= 0 ? entry.displayHeight.load() : param.displayHeight.load();
    const std::size_t boxLength =
        printInto(state.boxText, kBoxChars + 1, "BoxIn(%d, '%s', '%s', %d, '%s', %s, %d, %d)", id, style, label.text,
                  textAlign, enabled ? "enabled" : "disabled", "false", width, height);

    out.put("<script type=\"text/javascript\">document.write(");
    out.put(std::string_view(state.boxText, boxLength));
    out.put(" + ");
    // The branches above do not keep the widget's length, so it is sent up to its NUL.
    out.put(widget);
    out.put(" + ");
    out.put("BoxOut()");
    out.put(");</script>");
}

}  // namespace web::frames
