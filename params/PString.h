// SPDX-License-Identifier: GPL-3.0-or-later
// A text parameter of limited length, optionally checked by a pattern.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include "platform/Mutex.h"
#include "params/Param.h"

class PString : public Param {
public:
    // maxLength is in bytes; the default is cut to it. A non-empty pattern (ECMAScript)
    // must be found somewhere in every text that setText accepts; an invalid pattern
    // throws std::invalid_argument naming the id.
    PString(Application* owner, int32_t id, int maxLength, const char* defaultText, const char* pattern = "");

    const int maxLength;
    // A check of a new text beside the pattern: empty when it may be stored, else
    // the reason it is refused.
    using TextCheck = std::function<std::string(std::string_view)>;
    // Set before the parameter is shared between threads.
    void setTextCheck(TextCheck check) { textCheck_ = std::move(check); }
    // While set, the web interface is never given the text.
    std::atomic<uint8_t> password{0};
    bool isPassword() const noexcept { return password.load() != 0; }

    std::string text() const REQUIRES(settingsLock());
    std::string savedText() const REQUIRES(settingsLock());
    // Stores the text (up to a NUL byte). False, with nothing changed, when it equals
    // the current text, is longer than maxLength bytes, the pattern is not found, or
    // it holds a CR or LF: such a text would add lines to the settings file.
    // A stored text that is no password is taken without blanks (spaces, tabs) around it.
    bool setText(std::string_view text) REQUIRES(settingsLock());
    // Empty when text fits in maxLength bytes, else why it does not ("1025 bytes, more
    // than the 1024 allowed").
    std::string lengthFault(std::string_view text) const;

    void restore(RestoreKind kind) REQUIRES(settingsLock()) override;
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const REQUIRES(settingsLock()) override;
    SetResult setValueText(int index, std::string_view text) REQUIRES(settingsLock()) override;
    void markValueSaved() REQUIRES(settingsLock()) override;
    // "%s" gets the text (empty for a password)
    const char* getDisplayText(int client, int t) REQUIRES(settingsLock()) override;
    bool isDefault() const REQUIRES(settingsLock()) override;
    ConversionKind conversionKind() const override { return ConversionKind::Text; }

private:
    enum class Check { Accepted, Equal, Refused };
    Check check(std::string_view text) const REQUIRES(settingsLock());
    // True when the text (checked already) changed the stored one.
    bool store(std::string_view text) REQUIRES(settingsLock());
    std::string_view cut(std::string_view text) const;
    std::string_view settled(std::string_view text) const;

    // The texts are replaced whole under it; the settings lock orders the writers.
    mutable Mutex mutex_;
    std::string text_ GUARDED_BY(mutex_);
    std::string factory_;
    std::string preset_ GUARDED_BY(mutex_);
    std::string saved_ GUARDED_BY(mutex_);
    std::string patternText_;
    std::regex pattern_;
    TextCheck textCheck_;
};
