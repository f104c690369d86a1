// SPDX-License-Identifier: GPL-3.0-or-later
// The widget script "/objects.js": the reply header, the fixed preamble that
// defines WIDGETTYPE, WIDGET and the Add* functions, then one declaration per
// element of the parameter tree in display order, each followed by its help
// line. Every text inside a string literal goes through escapeScriptText, so
// no label, value, option or help text can end its literal early.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "params/SettingsLock.h"

class Param;
class ParamTree;

namespace web {

struct HelpTable;

// Where the script goes: the connection, a string in tests, nothing in the benchmark.
class ScriptSink {
public:
    virtual ~ScriptSink() = default;
    // False once the bytes cannot be delivered; the writer then stops.
    virtual bool send(const char* data, std::size_t size) = 0;
};

class StringSink final : public ScriptSink {
public:
    bool send(const char* data, std::size_t size) override {
        text.append(data, size);
        return true;
    }
    std::string text;
};

class NullSink final : public ScriptSink {
public:
    bool send(const char*, std::size_t size) override {
        bytes += size;
        return true;
    }
    std::size_t bytes = 0;
};

// The fields of the element kinds that the parameter model has no class for
// (hexadecimal entry 9, PEQ curve 18, link 54). Only test fakes implement it;
// a parameter of such a code without it is declared with the no-info line.
class ScriptElementFields {
public:
    virtual ~ScriptElementFields() = default;
    virtual int64_t integerValue() const { return 0; }  // 9
    virtual int digitCount() const { return 0; }        // 9
    virtual bool percentage() const { return false; }   // 18
    virtual std::string url() const { return {}; }      // 54
    virtual bool upload() const { return false; }       // 54
    // The meters (19, 20) and the dB scale (21), read here until their classes
    // reach this tree (see readMeterFields in WidgetScript.cpp).
    virtual int32_t color() const { return 0; }
    virtual float range() const { return 0.0f; }
    virtual float top() const { return 0.0f; }
};

inline constexpr char kWidgetScriptHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=ISO-8859-1\r\n"
    "Cache-Control: hmax-age=3600\r\n\r\n";

// Appends the text for the inside of a double-quoted JavaScript literal:
// '"' and '\' get a backslash, LF and CR become \n and \r, every other byte
// below 0x20 and 0x7F become \xNN; bytes from 0x80 on pass unchanged (the
// script is served as ISO-8859-1).
void escapeScriptText(std::string& out, std::string_view text);

// The preamble after the header: GUI_INDEX, the WIDGETTYPE table, WIDGET and
// the fourteen Add* functions.
std::string widgetScriptPreamble(int guiIndex);

// The label and value lists of an element: three literals each, joined by ",".
struct ElementTexts {
    std::string head;         // "id,true" or "id,false" (isEnabled)
    std::string enabledHead;  // "id,true"
    std::string labels;
    std::string values;
};
// Display text t split at its first "|": the label part (63 bytes at most, 64
// without a bar) and the value part (further bars left out, 64 bytes at most).
void splitDisplayText(std::string_view text, std::string& label, std::string& value);
void buildElementTexts(Param& param, int client, ElementTexts& texts) REQUIRES(settingsLock());

// Appends the element's declaration line or lines (not its help line).
void writeElementLines(Param& param, int client, const ElementTexts& texts, std::string& out) REQUIRES(settingsLock());
// Appends the help line of the id when the table has a text to send for it.
void writeHelpLine(const HelpTable& help, int32_t id, std::string& out);

// The worker's text buffers, kept between requests so that they are reserved once.
struct ScriptBuffers {
    static constexpr std::size_t kCapacity = 65535;  // the most one send carries from the buffer
    static constexpr std::size_t kFlushAbove = 32768;
    std::string pending;  // text not sent yet
    std::string lines;    // one element's lines, formatted before they are appended
    ElementTexts texts;
};

struct WidgetScriptRequest {
    ParamTree* tree = nullptr;
    int guiIndex = 0;  // the session id written as GUI_INDEX
    int client = 30;   // the client index the texts are formatted for
    const HelpTable* help = nullptr;
    const std::atomic<uint8_t>* stop = nullptr;  // the server's stop flag; null: never stops
};

// Writes the whole reply: header and preamble in one send, then the element
// section in sends of more than 32768 bytes (the last one shorter). A piece
// that would not fit the 65535-byte buffer sends the buffer first; a piece
// larger than the buffer goes out on its own. Nothing is cut. Sends nothing
// without a tree or with the stop flag set on entry; ends after the preamble
// when the flag is set by then; stops at the first failed send.
void writeWidgetScript(ScriptSink& sink, const WidgetScriptRequest& request, ScriptBuffers& buffers)
    REQUIRES(settingsLock());

}  // namespace web
