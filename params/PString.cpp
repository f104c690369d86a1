// SPDX-License-Identifier: GPL-3.0-or-later
// g++ 12 with AddressSanitizer reports false "may be used uninitialized" warnings
// deep inside the <regex> compiler; the pragma must come before the first include.
#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "params/PString.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "params/Blanks.h"

namespace {

// The text as a C string would see it: up to the first NUL byte.
std::string_view untilNul(std::string_view text) {
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

PString::PString(Application* owner, int32_t paramId, int maxBytes, const char* defaultText, const char* pattern)
    : Param(owner, paramId, TypeString), maxLength(maxBytes < 0 ? 0 : maxBytes), patternText_(pattern ? pattern : "") {
    if (!patternText_.empty()) {
        try {
            pattern_.assign(patternText_, std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            throw std::invalid_argument("parameter " + std::to_string(paramId) + ": pattern \"" + patternText_ +
                                        "\": " + error.what());
        }
    }
    text_ = std::string(cut(untilNul(defaultText ? defaultText : "")));
    factory_ = text_;
    preset_ = text_;
    saved_ = text_;
}

std::string_view PString::cut(std::string_view text) const {
    return text.substr(0, std::min(text.size(), size_t(maxLength)));
}

// The settings file's reader drops blanks around a value: a stored text loses
// them when it is set, so that what is shown now is what the next start reads.
// A password keeps its own.
std::string_view PString::settled(std::string_view text) const {
    if (!isStored() || isPassword()) return text;
    return withoutBlanksAround(text);
}

std::string PString::lengthFault(std::string_view text) const {
    if (text.size() <= size_t(maxLength)) return {};
    return std::to_string(text.size()) + " bytes, more than the " + std::to_string(maxLength) + " allowed";
}

std::string PString::text() const {
    MutexLock lock(mutex_);
    return text_;
}

std::string PString::savedText() const {
    MutexLock lock(mutex_);
    return saved_;
}

PString::Check PString::check(std::string_view text) const {
    // A longer text is refused whole: a cut one would be another value (an
    // allow-list whose last entry lost a digit admits other addresses).
    if (hasLineBreak(text) || text.size() > size_t(maxLength)) return Check::Refused;
    {
        MutexLock lock(mutex_);
        if (text == text_) return Check::Equal;
    }
    if (textCheck_ && !textCheck_(text).empty()) return Check::Refused;
    // The pattern is searched for, not matched against the whole text.
    if (patternText_.empty()) return Check::Accepted;
    try {
        return std::regex_search(text.begin(), text.end(), pattern_) ? Check::Accepted : Check::Refused;
    } catch (const std::regex_error&) {
        return Check::Refused;  // too complex to decide: not shown to match
    }
}

bool PString::store(std::string_view text) {
    {
        MutexLock lock(mutex_);
        if (text == text_) return false;
        text_.assign(text);
    }
    raiseChangeFlags();
    return true;
}

bool PString::setText(std::string_view text) {
    text = settled(untilNul(text));
    return check(text) == Check::Accepted && store(text);
}

void PString::restore(RestoreKind kind) {
    if (!restorable.load()) return;
    std::string target;
    {
        MutexLock lock(mutex_);
        target = kind == RestoreKind::Factory ? factory_ : kind == RestoreKind::Preset ? preset_ : saved_;
        if (kind != RestoreKind::Saved) saved_ = target;
    }
    store(target);
}

std::optional<std::string> PString::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    return text();
}

SetResult PString::setValueText(int index, std::string_view text) {
    // A NUL byte would end the text early; outside text with one is malformed.
    if (index != 0 || text.find('\0') != std::string_view::npos) return SetResult::Rejected;
    text = settled(text);
    switch (check(text)) {
        case Check::Refused: return SetResult::Rejected;
        case Check::Equal: return SetResult::Unchanged;
        case Check::Accepted: break;
    }
    return store(text) ? SetResult::Changed : SetResult::Unchanged;
}

void PString::markValueSaved() {
    MutexLock lock(mutex_);
    saved_ = text_;
}

const char* PString::getDisplayText(int client, int t) {
    const char* format = templates.get(t);
    if (!format || !validClient(client)) return nullptr;
    const std::string shown = isPassword() ? std::string() : text();
    char* out = scratch(client);
    std::snprintf(out, kScratchSize, format, shown.c_str());
    return out;
}

bool PString::isDefault() const {
    MutexLock lock(mutex_);
    return text_ == factory_;
}
