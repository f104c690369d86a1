// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the widget script's files for the Node harness into a folder:
//   preamble.js, elements.js and expected.json of the real parameter tree;
//   faults.js (the whole script of a tree of awkward texts) and faults.json.
// Expected values come from the parameters themselves, not from the writer.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PLayout.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/PWave.h"
#include "params/ParamTree.h"
#include "tests/app/RefreshSupport.h"
#include "web/content/HelpTable.h"
#include "web/content/WidgetScript.h"

namespace {

// Runs the real script writer over two parameter trees and puts beside each script a JSON
// description worked out here straight from the parameters, for the harness to compare. describe()
// makes the object for one element, describeTree() joins these with the help texts, and script()
// returns the writer's text without its header. main() handles the real tree, writeFaults() one
// built from hard texts. Script and description must come from the same unchanged tree and the
// same client index, or they would differ through no fault of the writer.
constexpr int kClient = 3;

// A JSON string of 8-bit text: every byte one code point (Latin-1).
std::string json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A string literal passed to json() would pick this overload, since pointer to bool is a standard
// conversion and beats building a std::string. C strings therefore have to be wrapped in
// std::string first.
std::string json(bool value) { return value ? "true" : "false"; }

// Label and value of display text t, the way the page is meant to show them.
void displayParts(Param& param, int t, std::string& label, std::string& value) {
    label.clear();
    value.clear();
    const char* text = param.getDisplayText(kClient, t);
    if (!text) return;
    const std::string whole = text;
    const std::size_t bar = whole.find('|');
    label = whole.substr(0, bar);
    if (bar == std::string::npos) return;
    // Bars after the first are dropped: "Gain|3|dB" gives the label "Gain" and the value "3dB".
    for (std::size_t i = bar + 1; i < whole.size(); ++i) {
        if (whole[i] != '|') value += whole[i];
    }
}

std::string options(const PEnum& choice) {
    std::string out = "[";
    bool first = true;
    auto item = [&](int32_t v, const std::string& t) {
        if (!first) out += ',';
        first = false;
        out += "{\"v\":" + std::to_string(v) + ",\"t\":" + json(t) + "}";
    };
    if (choice.options()) {
        for (const EnumOption& option : *choice.options()) item(option.value, option.label);
    }
    // The extra choice follows the listed ones; with neither a list nor an extra choice the result
    // is "[]".
    if (choice.isExtraActive()) item(PEnum::kExtraValue, choice.extraLabel());
    return out + "]";
}

// One element: its function, kind, flags, texts and the fields of its kind.
std::string describe(Param& param) {
    // The first cast that succeeds decides the kind, so the order of the tests matters for a class
    // that fits more than one. Kinds that leave editable alone, such as headers and buttons,
    // report false.
    std::string fn, kind, fields;
    bool editable = false;
    if (auto* b = dynamic_cast<PBool*>(&param)) {
        fn = "AddBool";
        kind = b->style != 0 ? "BOOL_SWITCH" : "BOOL_CHECK";
        editable = param.isEditable();
        fields = "\"value\":" + std::to_string(b->value() ? 1 : 0);
    } else if (auto* d = dynamic_cast<PDec*>(&param)) {
        fn = "AddDec";
        kind = "DEC";
        editable = param.isEditable();
        fields = "\"value\":" + json(std::to_string(d->value())) + ",\"max_len\":" + std::to_string(d->digitCount);
    } else if (auto* slider = asSlider(&param)) {
        fn = "AddSlider";
        kind = "SLIDER";
        editable = param.isEditable();
        fields = "\"steps\":" + std::to_string(slider->getStepCount());
    } else if (auto* e = dynamic_cast<PEnum*>(&param)) {
        fn = "AddEnum";
        kind = "ENUM";
        editable = true;
        fields = "\"value\":" + std::to_string(e->getSelectedValue()) + ",\"options\":" + options(*e);
    } else if (auto* s = dynamic_cast<PString*>(&param)) {
        fn = "AddString";
        kind = "STRING";
        editable = param.isEditable();
        // For a password the expected value is empty, while max_len still gives the real limit.
        fields = "\"value\":" + json(s->isPassword() ? std::string() : s->text()) +
                 ",\"max_len\":" + std::to_string(s->maxLength) + ",\"is_password\":" + json(s->isPassword());
    } else if (dynamic_cast<PSubLevel*>(&param) || dynamic_cast<PHr*>(&param)) {
        fn = "AddHeader";
        kind = "HEADER";
    } else if (dynamic_cast<PButton*>(&param)) {
        fn = "AddButton";
        kind = "BUTTON";
    } else if (dynamic_cast<PMpx*>(&param)) {
        fn = "AddWidget";
        kind = "MPX";
        fields = "\"canvas_max_width\":1024";
    } else if (dynamic_cast<PWave*>(&param)) {
        fn = "AddWidget";
        kind = "WAVE";
        fields = "\"canvas_max_width\":2048";
    } else if (dynamic_cast<PVelkorKoekError*>(&param)) {
        fn = "AddWidget";
        kind = "VELKORKOEKERROR";
        editable = true;
        fields = "\"errors_length\":64";
    } else {
        // A type without a branch above ends the run, so a new kind of element cannot go
        // undescribed unnoticed.
        std::cerr << "no expectation for element " << param.id << " (type code " << param.typeCode << ")\n";
        std::exit(2);
    }
    std::string labels = "[", values = "[";
    std::string label, value;
    // A null display text still adds an empty label and an empty value, so both arrays have three
    // entries and index t means the same text in each.
    for (int t = 0; t < 3; ++t) {
        displayParts(param, t, label, value);
        labels += (t ? "," : "") + json(label);
        values += (t ? "," : "") + json(value);
    }
    return "{\"id\":" + std::to_string(param.id) + ",\"code\":" + std::to_string(param.typeCode) + ",\"fn\":" +
           json(fn) + ",\"kind\":" + json(kind) + ",\"enabled\":" + json(param.isEnabled()) +
           ",\"editable\":" + json(editable) + ",\"labels\":" + labels + "],\"values\":" + values + "]" +
           (fields.empty() ? "" : ",") + fields + "}";
}

std::string describeTree(ParamTree& tree, const web::HelpTable* help) {
    std::string out = "{\"elements\":[";
    bool first = true;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        Param& param = *tree.at(i);
        if (param.id < 0 || param.typeCode == TypeAlias) continue;
        out += (first ? "\n" : ",\n") + describe(param);
        first = false;
    }
    out += "],\"help\":{";
    first = true;
    if (help) {
        for (int id = 0; id < web::HelpTable::kIds; ++id) {
            if (const char* text = help->textFor(id)) {
                out += (first ? "\n" : ",\n") + json(std::to_string(id)) + ":" + json(std::string(text));
                first = false;
            }
        }
    }
    return out + "}}\n";
}

void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A file that could not be opened leaves the stream failed, so a missing folder is caught here
    // as well.
    if (!out) {
        std::cerr << "cannot write " << path << "\n";
        std::exit(1);
    }
}

std::string script(ParamTree& tree, const web::HelpTable* help) {
    web::StringSink sink;
    web::ScriptBuffers buffers;
    web::writeWidgetScript(sink, {&tree, 7, kClient, help, nullptr}, buffers);
    // sizeof counts the terminating NUL of the header array, hence the 1 taken off.
    return sink.text.substr(sizeof web::kWidgetScriptHeader - 1);
}

// Texts that would break a literal that is not escaped.
const std::vector<std::string> kAwkward = {"a\nb", "c\rd", "e\tf", "g\"h", "i\\j", "k\xB5l", "</script>"};

void writeFaults(const std::string& folder) {
    Application app;
    ParamTree tree(&app);
    std::vector<EnumOption> awkward;
    for (std::size_t i = 0; i < kAwkward.size(); ++i) {
        awkward.push_back({int32_t(i), "o" + std::to_string(i), kAwkward[i]});
    }
    auto* labels = tree.add(std::make_unique<PEnum>(&app, 100, &awkward, 0, true));
    // The model refuses CR and LF in stored texts, so these take the rest.
    if (labels->setValueText(0, "x\ty\"z\\\xB5</script>") == SetResult::Rejected) std::exit(3);
    auto* text = tree.add(std::make_unique<PString>(&app, 101, 200, ""));
    if (!text->setText("t\tu\"v\\w\x01\x7F\xB5</script>")) std::exit(3);

    // The standard fixes the output of mt19937 for a given seed, and plain modulo avoids the
    // library distributions, whose results may differ between implementations. Repeated runs
    // therefore make the same labels.
    std::mt19937 random(20261217);
    std::vector<EnumOption> noise;
    for (int i = 0; i < 200; ++i) {
        std::string label;
        const int length = int(random() % 40) + 1;
        // Gives bytes 1 to 255; a 0 would end the label wherever it is read as a C string.
        for (int k = 0; k < length; ++k) label += char(1 + random() % 255);
        noise.push_back({i, std::to_string(i), label});
    }
    tree.add(std::make_unique<PEnum>(&app, 102, &noise, 0));

    std::vector<EnumOption> large;
    // Each label is 99 letters and a quote, so this one element brings 700 * 100 = 70000 bytes of
    // label text before escaping.
    for (int i = 0; i < 700; ++i) large.push_back({i, std::to_string(i), std::string(99, char('a' + i % 26)) + "\""});
    tree.add(std::make_unique<PEnum>(&app, 103, &large, 5));

    auto* allow = tree.add(std::make_unique<PString>(&app, 104, 1024, ""));
    // Fills the limit of 1024 exactly with characters that double when json() escapes them, to
    // 2048.
    if (!allow->setText(std::string(1024, '"'))) std::exit(3);
    auto* quotes = tree.add(std::make_unique<PSubLevel>(&app, 105, std::string(64, '"').c_str(), 0));
    quotes->addTemplate(std::string(64, '"').c_str());
    quotes->addTemplate(std::string(64, '"').c_str());
    auto* secret = tree.add(std::make_unique<PString>(&app, 106, 64, "secret"));
    secret->password.store(1);
    tree.add(std::make_unique<PSubLevel>(&app, 107, "T\tq\"b\\s\xB5</script>\r\n|v\x02", 1));

    write(folder + "/faults.js", script(tree, nullptr));
    write(folder + "/faults.json", describeTree(tree, nullptr));
}

}  // namespace

// Exit status 1 means a wrong command line or a file that cannot be written, 2 an element type
// unknown to describe(), 3 a test text the model refused, 4 a script that does not begin with the
// expected preamble.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: widget-script-files FOLDER\n";
        return 1;
    }
    const std::string folder = argv[1];
    {
        refreshtest::RefreshModel model;
        auto help = std::make_unique<web::HelpTable>();
        web::fillHelpTable(*help);
        const std::string whole = script(*model.tree, help.get());
        const std::string preamble = web::widgetScriptPreamble(7);
        // The split below cuts at the preamble's length, which is right only if the script starts
        // with exactly that text. The 7 passed above must therefore equal the one in script().
        if (whole.compare(0, preamble.size(), preamble) != 0) return 4;
        write(folder + "/preamble.js", preamble);
        write(folder + "/elements.js", whole.substr(preamble.size()));
        write(folder + "/expected.json", describeTree(*model.tree, help.get()));
    }
    writeFaults(folder);
    return 0;
}
