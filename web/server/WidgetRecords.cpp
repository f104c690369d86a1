// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WidgetRecords.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/HexDigit.h"
#include "core/ReceiverTimeline.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PReceiver.h"
#include "params/PString.h"
#include "params/PVelkorKoekError.h"
#include "params/Param.h"
#include "params/ParamSlider.h"
#include "web/server/WebClientChange.h"

namespace web {

namespace {

// Record kinds, as the pages' widget script numbers its widgets.
constexpr uint16_t kKindSlider = WidgetType::SLIDER;
constexpr uint16_t kKindCheckBox = WidgetType::BOOL_CHECK;
constexpr uint16_t kKindHex = WidgetType::HEX;
constexpr uint16_t kKindDec = WidgetType::DEC;
constexpr uint16_t kKindString = WidgetType::STRING;
constexpr uint16_t kKindEnum = WidgetType::ENUM;
constexpr uint16_t kKindSwitch = WidgetType::BOOL_SWITCH;
constexpr uint16_t kKindEnumAction = WidgetType::ENUMACTION2;
constexpr uint16_t kKindButton = WidgetType::BUTTON;
constexpr uint16_t kKindTable = WidgetType::VELKORKOEKERROR;  // the error list and the receiver share it
constexpr uint16_t kKindHeader = WidgetType::HEADER;

// What follows depends on the widget: a slider has its mode here and its position halves or text
// from 6 on, a choice has the halves of its value at 5 and 6.
constexpr int kValue = 5;  // the entry's first value
constexpr size_t kMaxValueText = 255;
// No wider than the ring, so a record does not show a column twice.
constexpr int kReceiverMaxWidth = ReceiverTimeline::kColumns;
constexpr int kReceiverMaxHeight = 1023;
// As a signed word this is -32768, outside the -10000 to 10000 that markWord() gives a present
// mark.
constexpr uint16_t kAbsentMark = 0x8000;

uint16_t bit(bool on) noexcept { return on ? 1 : 0; }
// Negative values keep their low bits in two's complement: -1 gives FFFF.
uint16_t low16(int64_t value) noexcept { return uint16_t(uint64_t(value)); }

void putWidth(RecordOutput& out, const UpdateEntry& entry) {
    // Sends the entry's own size back; these two words count in the length each caller gives to
    // open().
    out.put(low16(entry.width()));
    out.put(low16(entry.height()));
}

void putText(RecordOutput& out, std::string_view text) {
    // Packs straight into the record's words and moves the position itself, so the caller must
    // have opened the record with room for (size + 1) / 2 words.
    out.position += packTextWords(text, out.words + out.position);
}

// The text an entry carries from integer 6 on: one byte per integer, 1 to 255;
// zeros at its end end it. A code outside 0-255, or a zero with more text
// behind it, refuses the whole text: none is read as another one. The buffer
// holds kEntryIntegers bytes, more than any entry's text.
std::optional<std::string_view> entryText(const UpdateEntry& entry, char* buffer) {
    size_t length = 0;
    bool ended = false;
    // Bounded by the array as well as by the entry's own count.
    const int last = std::min(entry.count, kEntryIntegers);
    for (int k = kValue + 1; k < last; ++k) {
        const int32_t code = entry.v[k];
        // 65, 66, 0, 0 reads as "AB"; 65, 0, 66 is refused.
        if (code < 0 || code > 255 || (ended && code != 0)) return std::nullopt;
        if (code == 0) ended = true;
        if (!ended) buffer[length++] = char(code);
    }
    buffer[length] = '\0';
    return std::string_view(buffer, length);
}

// Truncation toward zero; NaN and anything outside int32 give 0.
int32_t toInt32(float value) noexcept {
    // Written as a negated range test because NaN fails both comparisons and so lands here too.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return 0;
    return int32_t(value);
}

// Hexadecimal text as strtoul reads it into 32 bits: blanks, a sign, "0x",
// digits; above FFFFFFFF it holds there; a minus negates modulo 2^32.
uint32_t hexText(const char* text) noexcept {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    // The sign is remembered and applied only after the limit check.
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    const auto digit = hexDigitValue;
    // The prefix is skipped only with a digit behind it; "0xg" reads as the plain 0 before the x.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit(text[2]) >= 0) text += 2;
    uint64_t value = 0;
    // Held at 2^32, one above the largest result, so a text of any length cannot overflow the
    // 64-bit value and is still seen as too large.
    for (int d; (d = digit(*text)) >= 0; ++text) value = std::min<uint64_t>(value * 16 + uint64_t(d), 0x100000000ull);
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    // "-1" gives FFFFFFFF.
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

// Checked store of a converted number: only within the parameter's range.
void storeNumber(Param& param, int64_t value) REQUIRES(settingsLock()) {
    // The longest 64-bit number takes 20 characters and a NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    param.setValueText(0, text);
}

// The order matters: the value is stored first, then the client's change flags are taken, so a
// flag the store raises is cleared in the same turn. The record goes out when a value came, the
// entry is forced or something changed. After a refused write it therefore brings the browser back
// to the value held.
void writeBool(PBool& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    const bool valued = entry.has(kValue);
    if (valued) {
        if (param.acceptsOutsideWrite()) param.setValueFromOutside(entry.value(kValue) != 0);
        services.markChanged();
    }
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!valued && !entry.forced && !changed) return;
    // Five words: width, height, enabled, shown and the value.
    out.open(param.style == 1 ? kKindSwitch : kKindCheckBox, 5, entry.id(), entry.view());
    putWidth(out, entry);
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
    out.put(bit(param.value()));
}

// A position in steps: both halves joined as a signed 32-bit number.
int64_t sliderNumerator(const UpdateEntry& entry) noexcept {
    // Low half first: 4464 and 1 give 65536 + 4464 = 70000. Halves of 65535 and 65535 give -1
    // after the correction below.
    int64_t joined = int64_t(entry.value(kValue + 1)) + 65536 * int64_t(entry.value(kValue + 2));
    if (joined >= (int64_t(1) << 31)) joined -= int64_t(1) << 32;
    return joined;
}

void takeSliderValue(Param& param, ParamSlider& slider, const UpdateEntry& entry, UpdateServices& services)
    REQUIRES(settingsLock()) {
    if (!entry.has(kValue)) return;
    // Mode 1 carries a position in steps, mode 2 a typed text; another mode stores nothing but
    // still marks the settings changed.
    const int32_t mode = entry.value(kValue);
    if (mode == 1 && param.acceptsOutsideWrite()) {
        const int64_t numerator = sliderNumerator(entry);
        const float steps = slider.getStepCount();
        // Only positions on the slider: no division by an empty range, nothing
        // beyond either end.
        if (steps > 0.0f && numerator >= 0 && float(numerator) <= steps)
            slider.setPositionFromOutside(float(numerator) / steps);
    } else if (mode == 2 && param.acceptsOutsideWrite()) {
        char buffer[kEntryIntegers + 1];
        const std::optional<std::string_view> text = entryText(entry, buffer);
        // The text goes to whichever of the two number types the parameter is; a slider of another
        // type ignores it.
        auto* integer = dynamic_cast<PInt*>(&param);
        auto* real = dynamic_cast<PFloat*>(&param);
        if (text && integer)
            integer->setDisplayText(text->data());
        else if (text && real)
            real->setDisplayText(text->data());
    }
    services.markChanged();
}

void writeSlider(Param& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    ParamSlider* slider = asSlider(&param);
    // Leaves before the change flags are taken, so they stay set.
    if (slider == nullptr) return;
    takeSliderValue(param, *slider, entry, services);
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!entry.has(kValue) && !entry.forced && !changed) return;

    // The value text is copied out first: the number text reuses the client's scratch.
    char valueText[kMaxValueText + 1] = {};
    // Only the part behind the first bar is sent: "a|3.5 dB" gives "3.5 dB". Without a bar the
    // text stays empty, and it is cut at 255 bytes.
    size_t valueLength = 0;
    if (const char* shown = param.getDisplayText(entry.clientIndex, 0)) {
        if (const char* bar = std::strchr(shown, '|')) {
            valueLength = strnlen(bar + 1, kMaxValueText);
            std::memcpy(valueText, bar + 1, valueLength);
        }
    }
    const char* number = nullptr;
    if (auto* integer = dynamic_cast<PInt*>(&param))
        number = integer->formatTemplate(entry.clientIndex, 0);
    else if (auto* real = dynamic_cast<PFloat*>(&param))
        number = real->formatTemplate(entry.clientIndex, 0);
    // A view, not a copy, so nothing that reuses the client's scratch may run before putText()
    // below.
    const std::string_view numberText = number ? std::string_view(number) : std::string_view();

    const float steps = slider->getStepCount();
    const int32_t s = toInt32(steps);
    const float current = slider->getPosition() * steps;
    const float saved = slider->getSavedPosition() * steps;
    // Adding a half before truncation rounds to the nearest step: position 0.25 of 200 steps gives
    // 50, and 49.6 also gives 50.
    const int32_t p = toInt32(current + 0.5f);
    const int32_t q = toInt32(saved + 0.5f);

    const size_t w1 = (valueLength + 1) / 2;
    const size_t w2 = (numberText.size() + 1) / 2;
    // Twelve fixed words: the size, two flags, three numbers in halves and two text lengths.
    out.open(kKindSlider, 12 + w1 + w2, entry.id(), entry.view());
    putWidth(out, entry);
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
    // Both halves for every slider: the browser joins them.
    for (int32_t number32 : {s, p, q}) {
        // Low half first, as in the position the browser sends: 70000 goes out as 4464 and 1.
        out.put(uint16_t(uint32_t(number32)));
        out.put(uint16_t(uint32_t(number32) >> 16));
    }
    // The length is in bytes, which tells an odd text's padding byte from its contents.
    out.put(uint16_t(valueLength));
    putText(out, {valueText, valueLength});
    out.put(uint16_t(numberText.size()));
    putText(out, numberText);
}

// Hexadecimal (9) and decimal (10) entry fields.
void writeNumberField(Param& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services,
                      bool hex) REQUIRES(settingsLock()) {
    auto* integer = dynamic_cast<PInt*>(&param);
    // A parameter with this type code that is not an integer gets no record.
    if (integer == nullptr) return;
    const bool valued = entry.has(kValue);
    if (valued) {
        if (param.acceptsOutsideWrite()) {
            char buffer[kEntryIntegers + 1];
            const std::optional<std::string_view> text = entryText(entry, buffer);
            // A decimal text is the parameter's to read: whole, within its range, or
            // refused with its reason.
            if (text && hex)
                storeNumber(param, int64_t(hexText(text->data())));
            else if (text)
                param.setValueText(0, text->data());
        }
        // Marked even when the text was refused; the record below then shows the number still
        // held.
        services.markChanged();
    }
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!valued && !entry.forced && !changed) return;
    char text[32];
    // A negative value prints as its 64-bit two's complement, 16 digits at most.
    const int printed = hex ? std::snprintf(text, sizeof text, "%" PRIX64, uint64_t(integer->value()))
                            : std::snprintf(text, sizeof text, "%" PRId64, integer->value());
    // snprintf returns a negative number on error and the full length when it cuts, so the result
    // is clamped to what the buffer holds.
    const std::string_view shown(text, size_t(std::clamp(printed, 0, int(sizeof text) - 1)));
    // No length word here: four fixed words, then the text, with a zero byte behind an odd length.
    out.open(hex ? kKindHex : kKindDec, 4 + (shown.size() + 1) / 2, entry.id(), entry.view());
    putWidth(out, entry);
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
    putText(out, shown);
}

void writeString(PString& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    const bool valued = entry.has(kValue);
    if (valued) {
        if (param.acceptsOutsideWrite()) {
            char buffer[kEntryIntegers + 1];
            // An entry without characters gives an empty text, which is passed on; a refused one
            // leaves the parameter alone.
            if (const std::optional<std::string_view> text = entryText(entry, buffer)) param.setText(*text);
        }
        services.markChanged();
    }
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!valued && !entry.forced && !changed) return;
    // A password never leaves the server.
    const std::string held = param.isPassword() ? std::string() : param.text();
    // Ends at the first NUL or at maxLength, with a negative maxLength taken as 0. It points into
    // held, which must live until putText() has run.
    std::string_view shown(held.c_str(), strnlen(held.c_str(), size_t(std::max(param.maxLength, 0))));
    out.open(kKindString, 4 + (shown.size() + 1) / 2, entry.id(), entry.view());
    putWidth(out, entry);
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
    putText(out, shown);
}

bool isOffered(const PEnum& param, int32_t value) REQUIRES(settingsLock()) {
    // The extra value counts only while it is active, even if no option list exists.
    if (value == PEnum::kExtraValue && param.isExtraActive()) return true;
    const auto* options = param.options();
    if (options == nullptr) return false;
    return std::any_of(options->begin(), options->end(), [value](const EnumOption& o) { return o.value == value; });
}

void writeChoice(PEnum& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    const bool valued = entry.has(kValue);
    if (valued) {
        const int64_t joined = int64_t(entry.value(kValue)) + 65536 * int64_t(entry.value(kValue + 1));
        // The conversion wraps modulo 2^32, so halves of 65535 and 65535 select -1.
        const auto value = int32_t(uint32_t(uint64_t(joined)));
        // A value no option carries would quietly select another: refused.
        if (param.acceptsOutsideWrite() && isOffered(param, value)) param.setValue(value);
        services.markChanged();
    }
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!valued && !entry.forced && !changed) return;
    // Four words without the size that most other records start with: two flags and the value's
    // halves.
    out.open(param.typeCode == 13 ? kKindEnumAction : kKindEnum, 4, entry.id(), entry.view());
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
    const auto selected = uint32_t(param.getSelectedValue());
    out.put(uint16_t(selected));
    out.put(uint16_t(selected >> 16));
}

// Headings follow their enabled and shown changes only.
void writeHeading(Param& param, const UpdateEntry& entry, RecordOutput& out) {
    // Takes the state flag only; the value and active flags stay set for this client.
    const bool changed = param.takeStateChanged(entry.clientIndex);
    if (!entry.forced && !changed) return;
    out.open(kKindHeader, 2, entry.id(), entry.view());
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
}

void writeButton(PButton& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    const bool pressed = entry.has(kValue);
    if (pressed) {
        services.markChanged();
        const int32_t press = entry.value(kValue);
        // Checked before the counter is fetched, because the client index selects it. A press of 0
        // or less presses nothing but still gets a record.
        if (press > 0 && entry.clientIndex >= 0 && entry.clientIndex < kWebClients) {
            int32_t& last = services.lastTrigger(entry.clientIndex);
            // A repeated press number is the same press sent again.
            if (press != last) {
                // With 2 as the last number, presses 3, 3 and 4 run press() twice. The number is
                // stored first, so it counts as used once press() starts.
                last = press;
                param.press();
            }
        }
    }
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!pressed && !entry.forced && !changed) return;
    out.open(kKindButton, 2, entry.id(), entry.view());
    out.put(bit(param.isEnabled()));
    out.put(bit(isWebVisible(param)));
}

void writeErrorList(PVelkorKoekError& param, const UpdateEntry& entry, RecordOutput& out) {
    ErrorListTable& table = param.table();
    const int last = std::min(entry.count, kEntryIntegers);
    // The integers from the first value on name entries to clear; this comes before the flags and
    // the serialized table, so both reflect it.
    for (int k = kValue; k < last; ++k) table.clear(entry.v[k]);
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!entry.forced && !changed) return;
    int length = 0;
    const uint8_t* bytes = table.serialize(entry.clientIndex, &length);
    // Whole words only: 7 bytes give 3 words and the last byte is dropped. No bytes at all still
    // give a record, with an empty list.
    const size_t words = bytes ? size_t(std::max(length, 0)) / 2 : 0;
    out.open(kKindTable, 3 + words, entry.id(), entry.view());
    putWidth(out, entry);
    out.put(bit(param.isEnabled()));
    // First byte high, the same order as packed text.
    for (size_t i = 0; i < words; ++i) out.put(uint16_t((unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1]));
}

uint16_t markWord(const TimelineMark& mark) noexcept {
    if (!mark.present) return kAbsentMark;
    // The division truncates toward zero: 90000 gives 15, -12000 gives -2, sent as FFFE.
    return low16(std::clamp<int32_t>(mark.value / 6000, -10000, 10000));
}

void writeReceiver(PReceiver& param, const UpdateEntry& entry, RecordOutput& out) {
    const int width = std::clamp<int32_t>(entry.width(), 0, kReceiverMaxWidth);
    const int height = std::clamp<int32_t>(entry.height(), 0, kReceiverMaxHeight);
    // Kept off the stack: a whole timeline is some 40 KB.
    static thread_local ReceiverTimeline timeline;
    // Taken before the early returns, so the data is fetched even when no record follows.
    param.takeReceiverData(timeline);
    const bool changed = takeWebClientChange(param, entry.clientIndex);
    if (!entry.forced && !changed) return;
    // The flags are already taken here, so a change seen at zero size is not reported again once
    // the widget has one.
    if (width == 0 || height == 0) return;
    // Three fixed words and four for each column; width is the clamped one, which also drives the
    // loop below.
    out.open(kKindTable, 3 + 4 * size_t(width), entry.id(), entry.view());
    out.put(uint16_t(width));
    out.put(uint16_t(height));
    out.put(bit(param.isEnabled()));
    // Unsigned, so a count below the width wraps instead of going negative. Count 100 with width
    // 40 starts at 60; for the remainder to hold across a wrap, kColumns has to be a power of two.
    const uint32_t count = uint32_t(timeline.currentColumn);
    for (int i = 0; i < width; ++i) {
        // Oldest first; wraps round the ring's end while the count is small.
        const TimelineColumn& column =
            timeline.columns[(count - uint32_t(width) + uint32_t(i)) % uint32_t(ReceiverTimeline::kColumns)];
        out.put(markWord(column.marks[TimelineColumn::KeyFrame]));
        out.put(markWord(column.marks[TimelineColumn::Received]));
        out.put(markWord(column.marks[TimelineColumn::Recovered]));
        const TimelineMark& silence = column.marks[TimelineColumn::Silence];
        // Here the top bit means present, the reverse of the marks above; the value must stay
        // below 8000 hexadecimal to leave that bit alone.
        out.put(uint16_t(uint32_t(silence.value) + (silence.present ? 0x8000u : 0u)));
    }
}

template <typename T>
T* as(Param& param) {
    // Null when the object is not of the class its type code suggests; the dispatch below then
    // writes nothing.
    return dynamic_cast<T*>(&param);
}

}  // namespace

std::size_t packTextWords(std::string_view text, uint16_t* out) noexcept {
    // Rounded up, so an odd text gets a zero low byte: "ABC" packs as 4142 4300.
    const size_t words = (text.size() + 1) / 2;
    for (size_t i = 0; i < words; ++i) {
        const auto high = uint8_t(text[2 * i]);
        const auto lowByte = 2 * i + 1 < text.size() ? uint8_t(text[2 * i + 1]) : uint8_t(0);
        out[i] = uint16_t((unsigned(high) << 8) | lowByte);
    }
    return words;
}

void writeWidgetRecord(Param& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock()) {
    // The type code picks the writer, and the writer's own cast confirms the class. A code with no
    // case takes no change flags.
    switch (param.typeCode) {
    case 2:
        if (auto* p = as<PBool>(param)) writeBool(*p, entry, out, services);
        return;
    case 3: case 4: case 5: case 6: case 7: case 8:
        writeSlider(param, entry, out, services);
        return;
    case 9:
    case 10:
        writeNumberField(param, entry, out, services, param.typeCode == 9);
        return;
    case 11: case 12: case 13:
        if (auto* p = as<PEnum>(param)) writeChoice(*p, entry, out, services);
        return;
    case 15:
    case 41:
        writeHeading(param, entry, out);
        return;
    case 17:
        if (auto* p = as<PString>(param)) writeString(*p, entry, out, services);
        return;
    case 19: case 20: case 21: case 22: case 23: case 24:
        // Display types are handed on to the services, with the same entry and output.
        services.writeDisplayRecord(param, entry, out);
        return;
    case 31:
        if (auto* p = as<PButton>(param)) writeButton(*p, entry, out, services);
        return;
    case 51:
        if (auto* p = as<PVelkorKoekError>(param)) writeErrorList(*p, entry, out);
        return;
    case 52:
        if (auto* p = as<PReceiver>(param)) writeReceiver(*p, entry, out);
        return;
    default:
        return;  // no record for this type
    }
}

}  // namespace web
