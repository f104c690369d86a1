// SPDX-License-Identifier: GPL-3.0-or-later
// A text parameter of limited length, optionally checked by a pattern.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>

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

    std::string text() const;
    std::string savedText() const;
    // Stores the text (up to a NUL byte). False, with nothing changed, when it equals
    // the current text, is longer than maxLength bytes, the pattern is not found, or
    // it holds a CR or LF: such a text would add lines to the settings file.
    // A stored text that is no password is taken without blanks (spaces, tabs) around it.
    bool setText(std::string_view text);
    // Empty when text fits in maxLength bytes, else why it does not ("1025 bytes, more
    // than the 1024 allowed").
    std::string lengthFault(std::string_view text) const;

    void restore(RestoreKind kind) override;
    int getValueCount() const override { return 1; }
    std::optional<std::string> getValueText(int index) const override;
    SetResult setValueText(int index, std::string_view text) override;
    void markValueSaved() override;
    const char* getDisplayText(int client, int t) override;  // "%s" gets the text (empty for a password)
    bool isDefault() const override;
    ConversionKind conversionKind() const override { return ConversionKind::Text; }

private:
    enum class Check { Accepted, Equal, Refused };
    Check check(std::string_view text) const;
    // True when the text (checked already) changed the stored one.
    bool store(std::string_view text);
    std::string_view cut(std::string_view text) const;
    std::string_view settled(std::string_view text) const;

    mutable std::mutex mutex_;
    std::string text_;
    std::string factory_;
    std::string preset_;
    std::string saved_;
    std::string patternText_;
    std::regex pattern_;
    TextCheck textCheck_;
};
