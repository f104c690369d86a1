// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PInt.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/IntegerText.h"

namespace sliderformat {

namespace {

constexpr size_t kMaxConversion = 31;

bool fits(char c, ConversionKind kind) {
    // strchr also finds the terminating NUL of its set, so a template that ends early would
    // otherwise seem to fit.
    if (!c) return false;
    switch (kind) {
        case ConversionKind::Integer: return std::strchr("diuxX", c) != nullptr;
        case ConversionKind::Float: return std::strchr("fFeEgG", c) != nullptr;
        case ConversionKind::Text: return c == 's';
        case ConversionKind::None: return false;
    }
    return false;
}

// Bounded writer into a caller's buffer; always NUL-terminated.
class Writer {
public:
    Writer(char* out, size_t size) : out_(out), size_(size) {
        if (size_) out_[0] = '\0';
    }
    void put(char c) {
        // One byte is kept for the NUL: a size of 4 holds 3 characters and the rest is dropped.
        // With a size of 0 the test fails at once and the buffer is never touched.
        if (used_ + 1 < size_) {
            out_[used_++] = c;
            out_[used_] = '\0';
        }
    }
    void put(const char* text) {
        while (*text) put(*text++);
    }
    // Template text outside the conversion, as printf would show it.
    void literal(std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            // A pair prints as one sign, so "50%%" shows "50%". findConversion steps over pairs
            // too, so the cut before a conversion never splits one.
            if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
            put(text[i]);
        }
    }

private:
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

// The conversion rebuilt from its flags, width and precision, with the length
// modifier that the argument type needs ("ll" for 64-bit integers).
std::string rebuild(std::string_view text, const Conversion& c, const char* length) {
    // The copy ends before the template's own length modifier, so "%5hd" with "ll" becomes
    // "%5lld". The modifier must match the argument passed to snprintf, or the behaviour is
    // undefined.
    std::string conversion(text.substr(c.start, c.flagsEnd - c.start));
    conversion += length;
    conversion += c.character;
    return conversion;
}

template <typename Print>
void wholeTemplate(char* out, size_t size, std::string_view text, ConversionKind kind, Print print) {
    Writer writer(out, size);
    Conversion c;
    // Without a fitting conversion the template itself is shown: "Mode %s" for an integer stays
    // "Mode %s".
    if (!findConversion(text, kind, &c)) {
        writer.literal(text);
        return;
    }
    writer.literal(text.substr(0, c.start));
    // Bounds the converted part on its own: a width of 600 is cut to 511 characters before the
    // writer applies the caller's size.
    char number[512];
    print(number, sizeof number, c);
    writer.put(number);
    writer.literal(text.substr(c.end));
}

}  // namespace

bool findConversion(std::string_view text, ConversionKind kind, Conversion* out) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        // In "Gain 100%% %-6.2f dB" the pair is passed over, then start is 11, flagsEnd 16, end 17
        // and the character 'f'.
        size_t j = i + 1;
        auto skip = [&](const char* set) {
            while (j < text.size() && text[j] && std::strchr(set, text[j])) ++j;
        };
        skip("-+ #0");
        skip("0123456789");
        if (j < text.size() && text[j] == '.') {
            ++j;
            skip("0123456789");
        }
        const size_t flagsEnd = j;
        skip("hlLqjzt");
        // A '*' width is in none of the skipped sets, so it lands here and fits refuses it.
        // snprintf would otherwise read an argument that nobody passes.
        const char character = j < text.size() ? text[j] : '\0';
        // Only the first conversion counts; one that does not fit gives none.
        if (!fits(character, kind) || j + 1 - i > kMaxConversion) return false;
        *out = Conversion{i, flagsEnd, j + 1, character};
        return true;
    }
    return false;
}

void formatIntegerOnly(char* out, size_t size, std::string_view text, long long value) {
    // Cleared first, so a template without an integer conversion yields the empty text instead of
    // what the buffer held before.
    if (size) out[0] = '\0';
    Conversion c;
    if (!findConversion(text, ConversionKind::Integer, &c)) return;
    std::snprintf(out, size, rebuild(text, c, "ll").c_str(), value);
}

void formatIntegerTemplate(char* out, size_t size, std::string_view text, long long value) {
    wholeTemplate(out, size, text, ConversionKind::Integer, [&](char* number, size_t n, const Conversion& c) {
        std::snprintf(number, n, rebuild(text, c, "ll").c_str(), value);
    });
}

void formatFloatOnly(char* out, size_t size, std::string_view text, double value) {
    if (size) out[0] = '\0';
    Conversion c;
    if (!findConversion(text, ConversionKind::Float, &c)) return;
    std::snprintf(out, size, rebuild(text, c, "").c_str(), value);
}

void formatFloatTemplate(char* out, size_t size, std::string_view text, double value) {
    wholeTemplate(out, size, text, ConversionKind::Float, [&](char* number, size_t n, const Conversion& c) {
        std::snprintf(number, n, rebuild(text, c, "").c_str(), value);
    });
}

void formatTextTemplate(char* out, size_t size, std::string_view text, ConversionKind kind, const char* value) {
    wholeTemplate(out, size, text, kind, [&](char* number, size_t n, const Conversion&) {
        std::snprintf(number, n, "%s", value ? value : "");
    });
}

bool parseDisplayNumber(const char* text, double* out) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);  // overflow gives infinity, refused below
    if (end == text) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Only white space may follow the number, so "12 " is taken and "12 dB" refused. strtod also
    // reads "inf" and "nan", which the finite test turns away.
    if (*end || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

bool parseSettingsFloat(std::string_view text, float* out) {
    // from_chars accepts no leading plus, so one is removed here; "++5" is refused by the next
    // line.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return false;
    float value = 0.0f;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, and from_chars skips no white space, so "1.5 " is refused
    // here although parseDisplayNumber takes it.
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

}  // namespace sliderformat

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative number can only overflow upwards, and a positive one only downwards.
    return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

// The range is not tested here. With the minimum above the maximum the step count is negative,
// every entered text is refused as out of range, and setPosition leaves out its clamp.
PInt::PInt(Application* ownerApp, int32_t paramId, int64_t minimum, int64_t maximum, int64_t defaultValue,
           int64_t scale)
    : Param(ownerApp, paramId, TypeInt),
      minimum_(minimum),
      maximum_(maximum),
      scale_(scale),
      value_(defaultValue),
      factory_(defaultValue),
      preset_(defaultValue),
      saved_(defaultValue) {}

bool PInt::setValue(int64_t value) {
    // The exchange stores in any case and returns the previous value, so the flags are raised only
    // for a real difference.
    if (value_.exchange(value) == value) return false;
    raiseChangeFlags();
    return true;
}

void PInt::setPresetValue(int64_t value) {
    preset_.store(value);
}

void PInt::setDisplayOffset(int64_t offset) {
    // The shown text changes with the offset even though the value does not, so the change flags
    // are needed here too.
    if (displayOffset_.exchange(offset) != offset) raiseChangeFlags();
}

long long PInt::shownValue() const noexcept {
    return saturatingAdd(value_.load(), displayOffset_.load());
}

const char* PInt::formatTemplate(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char* out = scratch(client);
    sliderformat::formatIntegerOnly(out, kScratchSize, text, shownValue());
    return out;
}

const char* PInt::getDisplayText(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char* out = scratch(client);
    sliderformat::formatIntegerTemplate(out, kScratchSize, text, shownValue());
    return out;
}

SetResult PInt::setDisplayText(const char* text) {
    if (!text || !*text) return SetResult::Unchanged;
    // The offset is read once and handed on, because setDisplayOffset does not require the
    // settings lock. The range test and the stored value thus use the same offset.
    return takeText(text, displayOffset_.load());
}

std::string PInt::valueTextFault(std::string_view text, int64_t displayOffset) const {
    const IntegerText read = readIntegerText(text);
    if (!read.value) return read.fault;
    // The offset is taken off before the range test. With a range of 0..9 and an offset of 1, "10"
    // means 9 and is taken, while "11" is refused as outside 1..10, the limits as the user would
    // type them.
    const int64_t value = saturatingSub(*read.value, displayOffset);
    if (value >= minimum_ && value <= maximum_) return {};
    return "is outside " + std::to_string(saturatingAdd(minimum_, displayOffset)) + ".." +
           std::to_string(saturatingAdd(maximum_, displayOffset));
}

SetResult PInt::takeText(std::string_view text, int64_t displayOffset) {
    std::string fault = valueTextFault(text, displayOffset);
    // Reading the text a second time and dereferencing the result relies on the empty fault, which
    // means that the first reading gave a value.
    const int64_t value = fault.empty() ? saturatingSub(*readIntegerText(text).value, displayOffset) : 0;
    // The check runs only on a value already within the range, and it receives the stored value
    // without the offset.
    if (fault.empty() && valueCheck_) fault = valueCheck_(value);
    if (!fault.empty()) {
        if (refusalReport_) refusalReport_(*this, text, fault);
        return SetResult::Rejected;
    }
    return setValue(value) ? SetResult::Changed : SetResult::Unchanged;
}

void PInt::restore(RestoreKind kind) {
    restoreKept(kind, factory_, preset_, saved_, [this](int64_t v) REQUIRES(settingsLock()) { setValue(v); });
}

std::optional<std::string> PInt::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    return std::to_string(value_.load());
}

SetResult PInt::setValueText(int index, std::string_view text) {
    if (index != 0) return SetResult::Rejected;
    // The settings text carries the value without the display offset, so what getValueText writes
    // reads back unchanged.
    return takeText(text, 0);
}

float PInt::getStepCount() const {
    return float(saturatingSub(maximum_, minimum_) / step_);
}

float PInt::positionOf(int64_t value) const noexcept {
    const int64_t range = saturatingSub(maximum_, minimum_);
    if (range == 0) return 0.0f;
    // Over 0..200 the value 50 gives 0.25. Both differences saturate, so a range wider than 64
    // bits cannot overflow.
    return float(saturatingSub(value, minimum_)) / float(range);
}

bool PInt::setPosition(float position) {
    const float steps = float(saturatingSub(maximum_, minimum_) / step_);
    // Rounds to the nearest step: over 0..10, position 0.26 gives 3.1 and so step 3.
    const float k = std::trunc(steps * position + 0.5f);
    // Tested on the product rather than on the position, which also catches an infinite position
    // times 0 steps. Converting a NaN to an integer would be undefined.
    if (std::isnan(k)) return false;
    // Beyond the 64-bit range (only for wild positions) the step count saturates.
    int64_t count;
    // This limit lies just below 2^63, so the plain conversion in the last branch stays within
    // int64_t.
    if (k >= 9.2e18f)
        count = INT64_MAX;
    else if (k <= -9.2e18f)
        count = INT64_MIN;
    else
        count = int64_t(k);
    int64_t offset;
    if (__builtin_mul_overflow(count, int64_t(step_), &offset)) offset = count > 0 ? INT64_MAX : INT64_MIN;
    int64_t value = saturatingAdd(minimum_, offset);
    // Float rounding of a huge range must not carry a position within 0..1 out of the range.
    if (position >= 0.0f && position <= 1.0f && minimum_ <= maximum_) {
        // For 0..16777219 the step count as a float is 16777220, so position 1 would land one
        // above the maximum without this clamp.
        if (value < minimum_) value = minimum_;
        if (value > maximum_) value = maximum_;
    }
    return setValue(value);
}

// The default comes before the limits here, while PInt takes the limits first. All are int64_t, so
// swapped arguments would compile without complaint.
PDec::PDec(Application* ownerApp, int32_t paramId, int64_t defaultValue, int64_t minimum, int64_t maximum)
    : PInt(ownerApp, paramId, minimum, maximum, defaultValue, 99999) {
    typeCode = TypeDec;
}
