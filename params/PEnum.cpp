// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PEnum.h"

#include "platform/SerialPort.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>

namespace {

// The result is a view into the caller's text and lives no longer than that; a text of blanks and
// tabs alone becomes empty.
std::string_view withoutTrailingBlanks(std::string_view text) {
    const size_t end = text.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

// The default is looked up once, here. If the list is still empty or lacks the value, the
// selection starts at the extra item when that is allowed, else at index 0, and filling the list
// later does not repeat the search.
PEnum::PEnum(Application* owner, int32_t paramId, const std::vector<EnumOption>* options, int32_t defaultValue,
             bool allowExtra)
    : Param(owner, paramId, TypeEnum), options_(options), factory_(defaultValue), allowExtra_(allowExtra),
      selection_(Selection{0, 0}) {
    const int found = lastIndexOfValue(defaultValue);
    if (found >= 0)
        selection_.store({found, 0});
    else if (allowExtra_)
        selection_.store({optionCount(), 1});
    saved_.selection = selection_.load();
}

int PEnum::optionCount() const noexcept {
    return options_ ? int(options_->size()) : 0;
}

// Searching from the end lets the last of several options with the same value win.
int PEnum::lastIndexOfValue(int32_t value) const {
    for (int i = optionCount() - 1; i >= 0; --i)
        if ((*options_)[size_t(i)].value == value) return i;
    return -1;
}

bool PEnum::setValue(int32_t value) {
    {
        MutexLock lock(mutex_);
        Selection next = selection_.load();
        const int count = optionCount();
        bool changed = false;
        // An active extra item stays selected, but its index is moved to the present option count,
        // which matters when the list has grown or shrunk since. With no extra item active, -9999
        // is looked up like any other value.
        if (next.extra && value == kExtraValue) {
            changed = next.index != count;
            next.index = count;
        } else if (const int found = lastIndexOfValue(value); found >= 0) {
            changed = next.extra || next.index != found;
            next = {found, 0};
        } else if (allowExtra_) {
            changed = !next.extra;
            next.extra = 1;
        } else if (const int fallback = lastIndexOfValue(factory_); fallback >= 0) {
            changed = next.extra || next.index != fallback;
            next = {fallback, 0};
        }
        // Otherwise (no options, or none with the factory value) the selection stays.
        if (!changed) return false;
        selection_.store(next);
    }
    // Raised after the mutex is released, when the new selection is already stored.
    raiseChangeFlags();
    return true;
}

int PEnum::getSelectedIndex() const {
    const Selection current = selection_.load();
    const int upper = current.extra ? optionCount() : optionCount() - 1;
    // With no options and no extra item, upper is -1; std::clamp needs its lower bound not above
    // its upper one, so this case has to leave first.
    if (upper < 0) return 0;
    return std::clamp(current.index, 0, upper);
}

int32_t PEnum::getSelectedValue() const {
    if (selection_.load().extra) return kExtraValue;
    const int index = getSelectedIndex();
    // An empty list gives index 0, which is not below the count of 0, so -9999 is returned instead
    // of reading past the list.
    return index < optionCount() ? (*options_)[size_t(index)].value : kExtraValue;
}

std::string PEnum::extraLabel() const {
    MutexLock lock(mutex_);
    return extraLabel_;
}

// Takes selection and text as arguments so that the current and the saved state share the same
// rules; both callers hold the mutex, which guards the texts passed in. The index is clamped
// because the list can have become shorter since it was stored.
std::string PEnum::valueTextOf(const Selection& selection, const std::string& extraText) const {
    if (selection.extra) return extraText.substr(0, kMaxValueText);
    const int count = optionCount();
    if (count == 0) return {};
    const int index = std::clamp(selection.index, 0, count - 1);
    return (*options_)[size_t(index)].text.substr(0, kMaxValueText);
}

std::optional<std::string> PEnum::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    MutexLock lock(mutex_);
    return valueTextOf(selection_.load(), extraText_);
}

std::string PEnum::savedValueText() const {
    MutexLock lock(mutex_);
    return valueTextOf(saved_.selection, saved_.extraText);
}

SetResult PEnum::setValueText(int index, std::string_view text) {
    // The extra item's text goes back into the settings file: no line breaks in it.
    if (index != 0 || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return SetResult::Rejected;
    // Trimmed for the comparison only: an unmatched text is kept with its trailing blanks.
    // allowExtra_ is not asked on this path, so such a text becomes the extra item even where
    // setValue would fall back to the factory option.
    const std::string_view wanted = withoutTrailingBlanks(text);
    int stateWord = 2;
    {
        MutexLock lock(mutex_);
        const Selection current = selection_.load();
        const int found = findOptionText(wanted);
        if (found >= 0) {
            // An unchanged selection leaves before the flags and the state word are touched.
            if (!current.extra && current.index == found) return SetResult::Unchanged;
            selection_.store({found, 0});
        } else {
            // Kept to what getValueText gives back, so that the text survives a save and load.
            const std::string kept(text.substr(0, kMaxValueText));
            const int count = optionCount();
            // The comparison uses the shortened text, so setting the same 200-character text twice
            // reports no change the second time.
            if (current.extra && current.index == count && extraText_ == kept) return SetResult::Unchanged;
            // The label needs at most 113 characters, 15 for " (not detected)" and the terminator,
            // 129 bytes in all, so the suffix is never cut off.
            char label[kExtraLabelChars + 32];
            std::snprintf(label, sizeof label, "%.*s (not detected)", kExtraLabelChars, kept.c_str());
            extraText_ = kept;
            extraLabel_ = label;
            selection_.store({count, 1});
            stateWord = 5;
        }
    }
    raiseChangeFlags();
    state.store(stateWord);
    return SetResult::Changed;
}

// Only the searched text is trimmed; an option whose own stored text ends in a blank is not found.
int PEnum::findOptionText(std::string_view text) const {
    const std::string_view wanted = withoutTrailingBlanks(text);
    for (int i = optionCount() - 1; i >= 0; --i)
        if ((*options_)[size_t(i)].text == wanted) return i;
    return -1;
}

// The extra item's texts are saved along with the selection, so that restoring the saved state can
// bring back an unmatched text after another option was chosen.
void PEnum::markValueSaved() {
    MutexLock lock(mutex_);
    saved_.selection = selection_.load();
    saved_.extraText = extraText_;
    saved_.extraLabel = extraLabel_;
}

void PEnum::restore(RestoreKind kind) {
    if (!restorable.load()) return;
    if (kind != RestoreKind::Saved) {
        // No preset default is ever set apart from the factory one.
        setValue(factory_);
        // The restored value also becomes the saved one, so a later restore of the saved state
        // returns here and not to the earlier saved choice.
        markValueSaved();
        return;
    }
    {
        MutexLock lock(mutex_);
        const Selection current = selection_.load();
        // The extra text counts only while the extra item is active; a text left over behind an
        // ordinary option makes no difference.
        const bool same = current.index == saved_.selection.index && current.extra == saved_.selection.extra &&
                          (!current.extra || extraText_ == saved_.extraText);
        if (same) return;
        // Texts and selection are replaced under one lock, so a reader holding the mutex does not
        // pair the extra item with another text's label.
        extraText_ = saved_.extraText;
        extraLabel_ = saved_.extraLabel;
        selection_.store(saved_.selection);
    }
    raiseChangeFlags();
}

const char* PEnum::getDisplayText(int client, int t) {
    const char* format = templates.get(t);
    if (!format || !validClient(client)) return nullptr;
    std::string label;
    {
        // The label is copied under the mutex, and the formatting below works on the copy.
        MutexLock lock(mutex_);
        const Selection current = selection_.load();
        const int count = optionCount();
        if (current.extra)
            label = extraLabel_;
        else if (count > 0)
            label = (*options_)[size_t(std::clamp(current.index, 0, count - 1))].label;
    }
    char* out = scratch(client);
    std::snprintf(out, kScratchSize, format, label.c_str());
    return out;
}

bool PEnum::isDefault() const {
    // An active extra item is not the default, even if the factory value were -9999.
    return !isExtraActive() && getSelectedValue() == factory_;
}

const std::vector<EnumOption>& streamVersionOptions() {
    // PEnum keeps only a pointer to its options; a static list stays at one address for as long as
    // the program runs.
    static const std::vector<EnumOption> options{
        {0, "0", "Version 1"}, {1, "1", "Version 2"}, {2, "2", "Version 3"}, {3, "3", "Version 4"}};
    return options;
}

namespace {

// The rate serves as value and as stored text: 320 becomes 320, "320" and "320 kbit/s (standard)".
std::vector<EnumOption> rateOptions(std::initializer_list<int32_t> rates) {
    std::vector<EnumOption> options;
    for (const int32_t rate : rates) {
        std::string label = std::to_string(rate) + " kbit/s";
        if (rate == 320) label += " (standard)";
        options.push_back({rate, std::to_string(rate), label});
    }
    return options;
}

}  // namespace

const std::vector<EnumOption>& bitRateOptions() {
    static const std::vector<EnumOption> options =
        rateOptions({320, 340, 360, 384, 400, 448, 512, 576, 640, 704, 768, 800});
    return options;
}

const std::vector<EnumOption>& legacyBitRateOptions() {
    static const std::vector<EnumOption> options = rateOptions({300, 320, 340, 360, 384, 400});
    return options;
}

// The path is the stored text, so a saved choice is found again when the numbers shift:
// /dev/ttyUSB0 is 2 behind /dev/ttyACM0 and 1 without it. The list is returned by value; the
// caller has to keep it alive while a PEnum points to it.
std::vector<EnumOption> gpsInputOptions(const std::vector<std::string>& serialDevices) {
    std::vector<EnumOption> options{{-1, "ByName", "Device given by name"}};
    int32_t number = 1;
    for (const std::string& device : serialDevices) options.push_back({number++, device, device});
    return options;
}

std::vector<std::string> listSerialDevices(const std::string& devFolder) {
    return platform::serialDeviceNodes(devFolder);
}
