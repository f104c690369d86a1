// SPDX-License-Identifier: GPL-3.0-or-later
// The text steps of the widget script that read no parameter: the literal
// escape and the split of a display text (kept apart so the fuzz tree can
// build them alone).
#include "web/content/WidgetScript.h"

namespace web {

void escapeScriptText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                } else {
                    out += c;
                }
        }
    }
}

void splitDisplayText(std::string_view text, std::string& label, std::string& value) {
    label.clear();
    value.clear();
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        label.assign(text.substr(0, 64));
        return;
    }
    label.assign(text.substr(0, bar < 63 ? bar : 63));
    for (std::size_t i = bar + 1; i < text.size() && value.size() < 64; ++i) {
        if (text[i] != '|') value += text[i];
    }
}

}  // namespace web
