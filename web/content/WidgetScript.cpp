// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/WidgetScript.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/Param.h"
#include "params/PDisplayMeters.h"
#include "params/ParamSlider.h"
#include "params/ParamTree.h"
#include "web/content/HelpTable.h"

// widget-script.js, built in by add_embedded_file.
extern "C" const char tessarel_widget_script[];


namespace web {
namespace {

// printf into the end of a string that grows as needed.
[[gnu::format(printf, 2, 3)]] void appendFormat(std::string& out, const char* format, ...) {
    char local[256];
    va_list args;
    va_start(args, format);
    // A va_list is spent once vsnprintf has walked it, so a copy is kept for the second pass that
    // long output needs.
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(local, sizeof local, format, args);
    va_end(args);
    // A negative size means the format could not be carried out: out stays as it was, but the copy
    // must still be ended.
    if (size < 0) {
        va_end(again);
        return;
    }
    // The size excludes the terminator, so 255 characters fit in local, while 256 were cut short
    // and take the second pass.
    if (static_cast<std::size_t>(size) < sizeof local) {
        out.append(local, static_cast<std::size_t>(size));
    } else {
        const std::size_t start = out.size();
        // The extra char holds the terminator vsnprintf writes, and the second resize drops it
        // again. With 10 characters in out and a size of 300, out grows to 311 and ends at 310.
        out.resize(start + static_cast<std::size_t>(size) + 1);
        std::vsnprintf(out.data() + start, static_cast<std::size_t>(size) + 1, format, again);
        out.resize(start + static_cast<std::size_t>(size));
    }
    va_end(again);
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    escapeScriptText(out, text);
    out += '"';
}

const char* word(bool value) { return value ? "true" : "false"; }

// The call's opening: name, head and the two lists in brackets.
void openCall(std::string& out, const char* name, const std::string& head, const ElementTexts& texts) {
    // The call stays open after the second bracket: the caller adds its own arguments, each led by
    // a comma, and the closing parenthesis. A head of "12,true" gives AddBool(12,true,[...],[...]
    // at this point.
    out += name;
    out += '(';
    out += head;
    out += ",[";
    out += texts.labels;
    out += "],[";
    out += texts.values;
    out += ']';
}

// NaN fails both range comparisons, so without its own test it would pass through and be printed
// as a word the script cannot read as a number.
float clampPosition(float position) {
    if (std::isnan(position) || position < 0.0f) return 0.0f;
    return position > 1.0f ? 1.0f : position;
}

// The fixed part, from widget-script.js after its head of comment lines.
std::string_view widgetScriptFunctions() noexcept {
    // Worked out once, on the first call. The view points into the embedded text, so nothing is
    // copied and the result stays valid for the whole run.
    static const std::string_view text = [] {
        // Skips line by line while a line starts with two slashes and stops at the first that does
        // not, so later comments stay in. Each head line must end in a newline, as the search
        // result is used untested.
        const char* p = tessarel_widget_script;
        while (p[0] == '/' && p[1] == '/') p = std::strchr(p, '\n') + 1;
        return std::string_view(p);
    }();
    return text;
}

// Meters and dB scale: their own classes, else the fields interface (test fakes).
struct MeterFields {
    // The defaults stand for whatever a class does not supply: the two meters fill only color, the
    // dB scale only range and top.
    int32_t color = 0;
    float range = 0.0f;
    float top = 0.0f;
};

bool readMeterFields(Param& param, MeterFields& fields) {
    // The concrete classes are tried first and the first match wins. When nothing matches, fields
    // is untouched and false sends the caller to the no-info line.
    if (auto* one = dynamic_cast<PDisplayOne*>(&param)) {
        fields.color = one->color.load();
        return true;
    }
    if (auto* two = dynamic_cast<PDisplayTwo*>(&param)) {
        fields.color = two->color.load();
        return true;
    }
    if (auto* dbs = dynamic_cast<PDisplayDbs*>(&param)) {
        fields.range = dbs->range.load();
        fields.top = dbs->top.load();
        return true;
    }
    if (auto* other = dynamic_cast<ScriptElementFields*>(&param)) {
        fields.color = other->color();
        fields.range = other->range();
        fields.top = other->top();
        return true;
    }
    return false;
}

void writeNoInfo(const ElementTexts& texts, std::string& out) {
    openCall(out, "AddWidget", texts.head, texts);
    // The generated line ends in a script comment, so its newline is needed: without it the next
    // call would become part of the comment.
    out += ",false,false); // No info available\n";
}

void writeBool(PBool& param, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock()) {
    openCall(out, "AddBool", texts.head, texts);
    appendFormat(out, ",%s,%d,%d,%d);\n", word(param.isEditable()), param.value() ? 1 : 0, param.style,
                 static_cast<int>(param.showInverted.load()));
}

void writeFloatSlider(Param& param, ParamSlider& slider, int client, const ElementTexts& texts, std::string& out)
    REQUIRES(settingsLock()) {
    const float position = clampPosition(slider.getPosition());
    const float saved = clampPosition(slider.getSavedPosition());
    // Starting values, which go out for any tick that getTicks leaves unset.
    int normal = 1, drag = 1, fast = 10;
    slider.getTicks(&normal, &drag, &fast);
    openCall(out, "AddSlider", texts.head, texts);
    out += ',';
    out += word(param.isEditable());
    out += ',';
    const char* number = nullptr;
    // Only a PFloat supplies a number template here. Other slider classes, and a null template,
    // send an empty string so that the later arguments keep their places.
    if (auto* floating = dynamic_cast<PFloat*>(&param)) number = floating->formatTemplate(client, 0);
    appendQuoted(out, number ? number : "");
    appendFormat(out, ",%f,%f,%.1f,%d,%d,%d);\n", static_cast<double>(position), static_cast<double>(saved),
                 static_cast<double>(slider.getStepCount()), normal, drag, fast);
}

void writeIntSlider(PInt& param, int client, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock()) {
    const float steps = param.getStepCount();
    openCall(out, "AddSlider", texts.head, texts);
    out += ',';
    out += word(param.isEditable());
    out += ',';
    const char* number = param.formatTemplate(client, 0);
    appendQuoted(out, number ? number : "");
    out += ',';
    // Without a positive step count both positions go out as undefined, which keeps the argument
    // count the same.
    if (steps > 0.0f) {
        appendFormat(out, "%f,%f", static_cast<double>(param.getPosition()),
                     static_cast<double>(param.getSavedPosition()));
    } else {
        out += "undefined,undefined";
    }
    // The three tick arguments are fixed at 1, where the float slider asks the parameter for its
    // own.
    appendFormat(out, ",%.1f,1,1,1);\n", static_cast<double>(steps));
}

void writeEnum(PEnum& param, bool action, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock()) {
    openCall(out, "AddEnum", texts.head, texts);
    appendFormat(out, ",%d,[", param.getSelectedValue());
    const std::vector<EnumOption>* options = param.options();
    // Shared by the option list and the extra entry, so the commas come out right even when the
    // list is null or empty and the extra entry is the first.
    bool first = true;
    if (options) {
        for (const EnumOption& option : *options) {
            if (!first) out += ',';
            first = false;
            appendFormat(out, "{v:%d,t:", option.value);
            appendQuoted(out, option.label);
            out += '}';
        }
    }
    if (param.isExtraActive()) {
        if (!first) out += ',';
        appendFormat(out, "{v:%d,t:", PEnum::kExtraValue);
        appendQuoted(out, param.extraLabel());
        out += '}';
    }
    appendFormat(out, "],%d);\n", action ? 1 : 0);
}

void writeString(PString& param, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock()) {
    // A password never leaves the program, not even to the page that sets it.
    const bool password = param.isPassword();
    openCall(out, "AddString", texts.head, texts);
    out += ',';
    out += word(param.isEditable());
    out += ',';
    out += word(password);
    out += ',';
    // The password flag goes out just before, so the page can still tell a withheld text from one
    // that is really empty.
    appendQuoted(out, password ? std::string() : param.text());
    appendFormat(out, ",%d);\n", param.maxLength);
}

void writeCanvas(int32_t id, int code, const ElementTexts& texts, std::string& out) {
    // Codes 22 and 23 become waves with a display_seconds field and a canvas limit of 2048; the
    // other codes get 1024.
    const bool scope = code == 22 || code == 23;
    // The call goes out before the lines that set fields on WIDGET[id], since such an assignment
    // fails in the script when the entry is missing.
    openCall(out, "AddWidget", texts.head, texts);
    out += scope ? ",true,false);\n" : ",false,false);\n";
    if (scope) {
        appendFormat(out,
                     "WIDGET[%d].type = WIDGETTYPE.WAVE;\nWIDGET[%d].background = \"#808080\";"
                     "WIDGET[%d].display_seconds = 0;\nWIDGET[%d].canvas_max_width = %d;\n",
                     id, id, id, id, 2048);
        return;
    }
    // The last name takes every code not tested before it; from writeElementLines that is only 52.
    const char* kind = code == 24   ? "MPX"
                       : code == 27 ? "MBBANDS"
                       : code == 46 ? "RF"
                       : code == 49 ? "SPECTRUM"
                                    : "TESSARELRECEIVER";
    appendFormat(out,
                 "WIDGET[%d].type = WIDGETTYPE.%s;\nWIDGET[%d].background = \"#808080\";\n"
                 "WIDGET[%d].canvas_max_width = %d;\n",
                 id, kind, id, id, 1024);
}

void writeErrorList(int32_t id, const ElementTexts& texts, std::string& out) {
    openCall(out, "AddWidget", texts.head, texts);
    out += ",false,true);\n";
    // The loop runs in the page, which keeps the text short for its 64 blank entries. The
    // arguments must follow the conversions in order: id twice, the entry count, then id for each
    // of the five lines in the loop.
    appendFormat(out,
                 "WIDGET[%d].type = WIDGETTYPE.VELKORKOEKERROR;\n"
                 "WIDGET[%d].errors = [];\n"
                 "for (let i = 0; i < %d; i++) {\n"
                 "  WIDGET[%d].errors[i] = {};\n"
                 "  WIDGET[%d].errors[i].text = \"\";\n"
                 "  WIDGET[%d].errors[i].id = -1;\n"
                 "  WIDGET[%d].errors[i].count = 0;\n"
                 "  WIDGET[%d].errors[i].dirty = 0;\n"
                 "}\n",
                 id, id, 64, id, id, id, id, id);
}

}  // namespace

std::string widgetScriptPreamble(int guiIndex) {
    std::string text;
    // The GUI_INDEX line has 21 fixed characters and an int prints as at most 11, so 32 extra
    // cover it without another allocation.
    text.reserve(widgetScriptFunctions().size() + 32);
    appendFormat(text, "var GUI_INDEX = \"%d\";\n\n", guiIndex);
    text += widgetScriptFunctions();
    return text;
}

void buildElementTexts(Param& param, int client, ElementTexts& texts) REQUIRES(settingsLock()) {
    // The same texts object serves one element after another, so old content has to go first. A
    // disabled parameter 12 gets the head "12,false" and the enabledHead "12,true".
    texts.head.clear();
    texts.enabledHead.clear();
    appendFormat(texts.head, "%d,%s", param.id, word(param.isEnabled()));
    appendFormat(texts.enabledHead, "%d,true", param.id);
    texts.labels.clear();
    texts.values.clear();
    std::string label, value;
    // Three entries are written in every case, so position t in labels and in values belongs to
    // the same display text.
    for (int t = 0; t < 3; ++t) {
        if (t > 0) {
            texts.labels += ',';
            texts.values += ',';
        }
        const char* display = param.getDisplayText(client, t);
        // A missing text still fills its place with an empty string in both lists; skipping it
        // would shift the ones after it.
        if (!display || !*display) {
            texts.labels += "\"\"";
            texts.values += "\"\"";
            continue;
        }
        // Split before the next request overwrites the client's scratch text.
        splitDisplayText(display, label, value);
        appendQuoted(texts.labels, label);
        appendQuoted(texts.values, value);
    }
}

void writeElementLines(Param& param, int client, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock()) {
    const int32_t id = param.id;
    const int code = param.typeCode;
    // The code picks the form and a cast then confirms the class. Every branch that writes also
    // returns, so a break means nothing has been written yet and the fallback after the switch can
    // still add the element's line.
    switch (code) {
        case 2:
            if (auto* boolean = dynamic_cast<PBool*>(&param)) return writeBool(*boolean, texts, out);
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            // The test is for the slider interface and not for PFloat, so any slider class with
            // one of these codes is accepted.
            if (ParamSlider* slider = asSlider(&param)) return writeFloatSlider(param, *slider, client, texts, out);
            break;
        case 8:
            if (auto* integer = dynamic_cast<PInt*>(&param)) return writeIntSlider(*integer, client, texts, out);
            break;
        case 9:
            if (auto* fields = dynamic_cast<ScriptElementFields*>(&param)) {
                openCall(out, "AddHex", texts.head, texts);
                // The value travels in quotes because a script number is exact only up to 2^53,
                // which a 64-bit integer can exceed. A value of 255 goes out as "ff".
                appendFormat(out, ",%s,\"%llx\",%d);\n", word(param.isEditable()),
                             static_cast<unsigned long long>(fields->integerValue()), fields->digitCount());
                return;
            }
            break;
        case 10:
            if (auto* decimal = dynamic_cast<PDec*>(&param)) {
                openCall(out, "AddDec", texts.head, texts);
                appendFormat(out, ",%s,\"%lld\",%d);\n", word(param.isEditable()),
                             static_cast<long long>(decimal->value()), decimal->digitCount);
                return;
            }
            break;
        case 11:
        case 13:
            if (auto* choice = dynamic_cast<PEnum*>(&param)) return writeEnum(*choice, code == 13, texts, out);
            break;
        case 15:
        case 41:
            openCall(out, "AddHeader", texts.head, texts);
            out += ");\n";
            return;
        case 17:
            if (auto* string = dynamic_cast<PString*>(&param)) return writeString(*string, texts, out);
            break;
        case 18:
            if (auto* fields = dynamic_cast<ScriptElementFields*>(&param)) {
                openCall(out, "AddWidget", texts.head, texts);
                out += ",false,true);\n";
                appendFormat(out,
                             "WIDGET[%d].type = WIDGETTYPE.PEQ;\n"
                             "WIDGET[%d].needs_update = true;\nWIDGET[%d].background = \"#808080\";\n"
                             "WIDGET[%d].is_percentage = %d\nWIDGET[%d].canvas_max_width = %d;\n",
                             id, id, id, id, fields->percentage() ? 1 : 0, id, 2048);
                return;
            }
            break;
        case 19:
        case 20:
        case 21: {
            MeterFields fields;
            if (!readMeterFields(param, fields)) break;
            // The dB scale takes no label or value lists, so it bypasses openCall and prints only
            // the head, range and top.
            if (code == 21) {
                appendFormat(out, "AddDisplayDbs(%s,%f,%f);\n", texts.head.c_str(),
                             static_cast<double>(fields.range), static_cast<double>(fields.top));
                return;
            }
            openCall(out, code == 19 ? "AddDisplayOne" : "AddDisplayTwo", texts.head, texts);
            appendFormat(out, ",%d);\n", fields.color);
            return;
        }
        case 22:
        case 23:
        case 24:
        case 27:
        case 46:
        case 49:
        case 52:
            // These need nothing from the object beyond its texts, so no cast is made and the
            // class is not checked.
            return writeCanvas(id, code, texts, out);
        case 31:
            openCall(out, "AddButton", texts.head, texts);
            out += ");\n";
            return;
        case 51:
            return writeErrorList(id, texts, out);
        case 54:
            if (auto* fields = dynamic_cast<ScriptElementFields*>(&param)) {
                // A link is always declared enabled.
                openCall(out, "AddLink", texts.enabledHead, texts);
                out += ',';
                appendQuoted(out, fields->url());
                out += ',';
                out += word(fields->upload());
                out += ");\n";
                return;
            }
            break;
        default:
            break;
    }
    // Unknown codes, and a known code on an object that is not of its class.
    writeNoInfo(texts, out);
}

void writeHelpLine(const HelpTable& help, int32_t id, std::string& out) {
    const char* text = help.textFor(id);
    // Without a help text nothing is appended, which the caller recognises by its empty string.
    if (!text) return;
    appendFormat(out, "WIDGET[%d].help = \"", id);
    escapeScriptText(out, text);
    out += "\";\n";
}

namespace {

// The element section's sending: collects pieces and sends them in blocks,
// never cutting one.
class ScriptOutput {
public:
    // Both references are borrowed and must outlive this object. Text left in pending by an
    // earlier request is dropped, or it would be sent with this one.
    ScriptOutput(ScriptSink& sink, std::string& pending) : sink_(sink), pending_(pending) { pending_.clear(); }

    // Once set, it stays set: later pieces are ignored and the element loop ends.
    bool failed() const noexcept { return failed_; }

    void append(const std::string& piece) {
        if (failed_) return;
        // Keeps pending within kCapacity: a piece that would not fit sends the collected text
        // first, which also preserves the order when the piece itself goes out directly.
        if (pending_.size() + piece.size() > ScriptBuffers::kCapacity) flush();
        // The flush just above may have failed; without a second look an oversized piece would
        // still be sent after a lost block.
        if (failed_) return;
        if (piece.size() > ScriptBuffers::kCapacity) {
            send(piece.data(), piece.size());
            return;
        }
        pending_ += piece;
    }
    void flushIfFull() {
        // Called between elements, so a block sent from here ends after a whole element and its
        // help line.
        if (pending_.size() > ScriptBuffers::kFlushAbove) flush();
    }
    void flush() {
        // Empty text is not sent. After a failure the collected text is discarded.
        if (!pending_.empty() && !failed_) send(pending_.data(), pending_.size());
        pending_.clear();
    }

private:
    void send(const char* data, std::size_t size) {
        if (!sink_.send(data, size)) failed_ = true;
    }

    ScriptSink& sink_;
    std::string& pending_;
    bool failed_ = false;
};

// A null stop pointer means that the request cannot be stopped early.
bool stopping(const WidgetScriptRequest& request) { return request.stop && request.stop->load() != 0; }

}  // namespace

void writeWidgetScript(ScriptSink& sink, const WidgetScriptRequest& request, ScriptBuffers& buffers)
    REQUIRES(settingsLock()) {
    // Without a tree, or when already stopping, nothing goes out, not even the header.
    if (!request.tree || stopping(request)) return;
    buffers.pending.reserve(ScriptBuffers::kCapacity);
    buffers.lines.reserve(4096);

    // The lines buffer is borrowed for the opening part, which is sent before the loop starts to
    // clear and refill it.
    std::string& head = buffers.lines;
    head.assign(kWidgetScriptHeader);
    head += widgetScriptPreamble(request.guiIndex);
    // Sent as one piece directly to the sink, ahead of the block collection. If it fails, no
    // element is built.
    if (!sink.send(head.data(), head.size())) return;
    if (stopping(request)) return;

    ScriptOutput output(sink, buffers.pending);
    ParamTree& tree = *request.tree;
    const std::size_t count = tree.size();
    for (std::size_t i = 0; i < count && !output.failed(); ++i) {
        Param* param = tree.at(i);
        // Empty places, negative ids and aliases produce no lines, as the id becomes the index
        // into WIDGET.
        if (!param || param->id < 0 || param->typeCode == TypeAlias) continue;
        buildElementTexts(*param, request.client, buffers.texts);
        buffers.lines.clear();
        writeElementLines(*param, request.client, buffers.texts, buffers.lines);
        output.append(buffers.lines);
        // The help line follows the element's own lines because it sets a field on the entry they
        // declare. It reuses the lines buffer, whose content append has already copied or sent.
        if (request.help) {
            buffers.lines.clear();
            writeHelpLine(*request.help, param->id, buffers.lines);
            if (!buffers.lines.empty()) output.append(buffers.lines);
        }
        output.flushIfFull();
    }
    // Sends what stayed below the flush limit; after a failed send it only clears the buffer.
    output.flush();
}

}  // namespace web
