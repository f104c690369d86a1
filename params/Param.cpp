// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/Param.h"

#include <cstring>
#include <stdexcept>

#include "params/ParamTree.h"

// Holds what parameters share: template checking, change flags and the defaults for a parameter
// without a value. Templates are checked when added, because subclasses such as PString later hand
// them to snprintf as the format. The setters raise one flag per client and the take functions
// clear only the asking client's, so clients learn of a change independently. Display text goes to
// a scratch buffer of the owner's tree, or to a thread's own when there is no tree.
bool isFloatFamily(int32_t typeCode) noexcept {
    return typeCode == TypeFloat || typeCode == TypeFloatDb || typeCode == TypeTilt;
}

// Returns an empty string for a usable template, else the reason against it. "Level|%5.1f dB" fits
// Float: 5.1 is skipped as width and precision, f is the conversion, and the scan goes on behind
// it.
std::string checkTemplate(const char* text, ConversionKind kind) {
    if (!text) return "no template";
    int conversions = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++conversions;
        // Flags, width and precision, then size modifiers, then the conversion character.
        const char* c = p + 1;
        while (*c && std::strchr("-+ #0123456789.", *c)) ++c;
        if (*c == '*') return "variable width is not allowed";
        const char* modifiers = c;
        while (*c && std::strchr("hlLqjzt", *c)) ++c;
        const std::string size(modifiers, size_t(c - modifiers));
        const char conversion = *c;
        bool fits = false;
        switch (kind) {
            // A size modifier changes the argument type the value is printed as.
            case ConversionKind::Text: fits = conversion == 's' && size.empty(); break;
            // strchr also finds the terminating NUL, so a template that ends in a lone % needs the
            // test of conversion first.
            case ConversionKind::Integer: fits = conversion && std::strchr("diuxX", conversion); break;
            case ConversionKind::Float:
                fits = conversion && std::strchr("fFeEgG", conversion) && (size.empty() || size == "l");
                break;
            case ConversionKind::None: fits = false; break;
        }
        if (!fits) return "conversion '" + std::string(p, size_t(c - p) + (conversion ? 1 : 0)) +
                          "' does not fit the parameter";
        // A NUL has failed the fit above, so the loop's ++p cannot step past the end of the text.
        p = c;
    }
    if (conversions > 1) return "more than one conversion";
    return {};
}

void TemplateList::add(const char* text, ConversionKind kind, int32_t id) {
    if (count_ >= kMaxTemplates)
        throw std::invalid_argument("parameter " + std::to_string(id) + ": more than four templates");
    // Check what is kept: the cut could split a conversion.
    char kept[kTemplateSize] = {};
    if (text) std::strncpy(kept, text, kTemplateSize - 1);
    const std::string problem = checkTemplate(text ? kept : nullptr, kind);
    if (!problem.empty())
        throw std::invalid_argument("parameter " + std::to_string(id) + ": template \"" + kept + "\": " + problem);
    std::memcpy(texts_[count_], kept, kTemplateSize);
    // Counted last: a throw above leaves the list as it was.
    ++count_;
}

const char* TemplateList::get(int index) const noexcept {
    return index >= 0 && index < count_ ? texts_[index] : nullptr;
}

Param::Param(Application* ownerApp, int32_t paramId, int32_t type) : owner(ownerApp), id(paramId), typeCode(type) {}

Param::~Param() = default;

void Param::restore(RestoreKind) {}

bool Param::takeChanged(int client, int) {
    if (!validClient(client)) return false;
    // Reading and clearing are one atomic step, so a flag raised just afterwards is kept for the
    // next call.
    return valueChanged[client].exchange(0) != 0;
}

bool Param::isShown() const {
    return shown.load() && allowed.load();
}

bool Param::isStored() const {
    return stored.load() && !keyName.empty();
}

bool Param::isEnabled() const {
    return enabled.load() != 0;
}

std::optional<std::string> Param::getValueText(int) const {
    return std::nullopt;
}

SetResult Param::setValueText(int, std::string_view) {
    return SetResult::Rejected;
}

const char* Param::getDisplayText(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char* out = scratch(client);
    std::strncpy(out, text, kScratchSize - 1);
    // strncpy writes no NUL when the text fills its count, so the last byte is set here.
    out[kScratchSize - 1] = '\0';
    return out;
}

std::string Param::labelText() const {
    const char* text = templates.get(0);
    if (!text) return {};
    const char* bar = std::strchr(text, '|');
    // "Volume|%d dB" gives "Volume"; without a bar the whole template is the label.
    return bar ? std::string(text, size_t(bar - text)) : std::string(text);
}

void Param::raiseChangeFlags() {
    for (auto& flag : valueChanged) flag.store(1);
    state.store(5);
}

void Param::setEnabled(bool value) {
    if (enabled.exchange(value ? 1 : 0) != (value ? 1 : 0)) {
        for (auto& flag : stateChanged) flag.store(1);
    }
    // Runs even when enabled did not change, which brings active and shown back to the same value.
    if (enableSetsActive.load()) setActive(value);
    if (enableSetsShown.load()) setShown(value);
}

void Param::setActive(bool value) {
    if (active.exchange(value ? 1 : 0) == (value ? 1 : 0)) return;
    for (auto& flag : activeChanged) flag.store(1);
}

void Param::setShown(bool value) {
    if (shown.exchange(value ? 1 : 0) == (value ? 1 : 0)) return;
    for (auto& flag : valueChanged) flag.store(1);
    for (auto& flag : stateChanged) flag.store(1);
}

void Param::setReadOnly() {
    editable.store(0);
}

bool Param::takeStateChanged(int client) {
    return validClient(client) && stateChanged[client].exchange(0) != 0;
}

bool Param::takeActiveChanged(int client) {
    return validClient(client) && activeChanged[client].exchange(0) != 0;
}

char* Param::scratch(int client) const {
    if (owner && owner->paramTree) return owner->paramTree->scratch(client);
    // A parameter outside any tree (tests, tools) formats into a shared private area.
    static thread_local ScratchArea fallback;
    return fallback.text(client);
}

// PString declares getValueText as needing the settings lock; the annotation lets this call
// compile without it. PString's own mutex still makes one copy whole, but two calls may see
// different states.
std::optional<std::string> valueTextWithoutSettingsLock(const Param& param, int index) NO_THREAD_SAFETY_ANALYSIS {
    return param.getValueText(index);
}
