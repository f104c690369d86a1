// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes through the widget script's literal escape and display-text split:
// the escaped text holds no byte that would end or break a double-quoted
// JavaScript literal, and reading it back as JavaScript does gives the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/content/WidgetScript.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The literal's value as a JavaScript parser reads it; aborts on what would
// end the literal or make it a syntax error.
std::string readLiteral(const std::string& escaped) {
    std::string value;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto byte = static_cast<unsigned char>(escaped[i]);
        if (byte == '"' || byte == '\n' || byte == '\r' || byte < 0x20 || byte == 0x7F) std::abort();
        if (byte != '\\') {
            value += escaped[i];
            continue;
        }
        if (++i == escaped.size()) std::abort();  // a lone backslash would eat the closing quote
        switch (escaped[i]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 'x': {
                if (i + 2 >= escaped.size()) std::abort();
                const int high = hexDigit(escaped[i + 1]);
                const int low = hexDigit(escaped[i + 2]);
                if (high < 0 || low < 0) std::abort();
                value += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default: std::abort();
        }
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string escaped;
    web::escapeScriptText(escaped, text);
    if (readLiteral(escaped) != text) std::abort();

    std::string label, value;
    web::splitDisplayText(text, label, value);
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        if (label != text.substr(0, 64) || !value.empty()) std::abort();
    } else {
        if (label.size() > 63 || label != text.substr(0, label.size())) std::abort();
        if (label.size() < 63 && label.size() != bar) std::abort();
        if (value.size() > 64 || value.find('|') != std::string::npos) std::abort();
    }
    return 0;
}
