// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PFloat.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Repeated multiplication by ten stays exact in a double for the 0..9 decimals the constructor
// admits, so 3 gives exactly 1000.
double powerOfTen(int decimals) {
    double result = 1.0;
    for (int i = 0; i < decimals; ++i) result *= 10.0;
    return result;
}

// Ratio sliders get finer steps for these counts.
double ratioSteps(double steps) {
    // Only exact matches are replaced: 79 becomes 140 while 80 stays 80. The comparison by
    // equality works because getStepCount rounds to a whole number first.
    static constexpr struct {
        double from, to;
    } kTable[] = {{15, 20}, {19, 40}, {38, 60}, {79, 140}, {99, 180}, {159, 320}};
    for (const auto& entry : kTable)
        if (steps == entry.from) return entry.to;
    return steps;
}

// Tick spacings of a linear slider with n steps.
void linearTicks(double steps, int* normal, int* normalDrag, int* fast) {
    const double n = std::trunc(steps);
    int a = 1, b = 1, c = 1;
    // The bands are tested from the top, so the first match decides. 600 steps give 5, 5 and 10,
    // 200 steps give 5, 1 and 10, and anything under 64 keeps 1 for all three.
    if (n >= 15000) {
        a = 50;
        b = n > 50000 ? 500 : 100;
        c = 500;
    } else if (n >= 1000) {
        a = 10;
        b = n >= 5000 ? 50 : 10;
        c = 100;
    } else if (n >= 100) {
        a = 5;
        b = n >= 500 ? 5 : 1;
        c = 10;
    } else if (n >= 64) {
        a = 2;
        b = 1;
        c = 5;
    }
    if (normal) *normal = a;
    if (normalDrag) *normalDrag = b;
    if (fast) *fast = c;
}

// A double as a float without undefined conversion: beyond the float range it
// saturates (NaN stays NaN).
float narrow(double x) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (x > kMax) return std::numeric_limits<float>::max();
    if (x < -kMax) return -std::numeric_limits<float>::max();
    return float(x);
}

std::string idText(int32_t id) {
    return "parameter " + std::to_string(id) + ": ";
}

}  // namespace

PFloat::PFloat(Application* ownerApp, int32_t paramId, float minimum, float maximum, float defaultValue, int decimals)
    : Param(ownerApp, paramId, TypeFloat),
      minimum_(minimum),
      maximum_(maximum),
      value_(defaultValue),
      factory_(defaultValue),
      preset_(defaultValue),
      saved_(defaultValue),
      decimals_(decimals) {
    // The finite tests are needed beside the order test because a NaN bound makes minimum >
    // maximum false. Equal bounds are allowed; the step count is then 0.
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum > maximum)
        throw std::invalid_argument(idText(paramId) + "float range must be finite and ascending");
    if (decimals < 0 || decimals > 9) throw std::invalid_argument(idText(paramId) + "decimals must be 0..9");
}

bool PFloat::setValue(float value) {
    float old = value_.load();
    // A failed exchange reloads old with the current value, so the equality test runs again on
    // fresh data. The exchange compares bits, which lets it replace a stored NaN, whereas 0 and -0
    // count as equal in the test and the stored sign stays.
    do {
        if (old == value) return false;  // false for any NaN, so a NaN always stores
    } while (!value_.compare_exchange_weak(old, value));
    raiseChangeFlags();
    return true;
}

void PFloat::setPresetValue(float value) {
    preset_.store(value);
}

void PFloat::setDisplayTransform(float scale, float factor, float before, float after) {
    displayScale_ = scale;
    displayFactor_ = factor;
    offsetBefore_ = before;
    offsetAfter_ = after;
}

double PFloat::displayValue(float value) const {
    return (double(value) + offsetBefore_) * displayScale_ * displayFactor_ + offsetAfter_;
}

bool PFloat::valueFromDisplay(double shown, float* value) const {
    // Undoes displayValue in reverse order: with a scale of 100 and no offsets, a typed 25 becomes
    // 0.25. A scale or factor of 0 leads to infinity or NaN here, which the next line refuses.
    const double x = (shown - offsetAfter_) / displayScale_ / displayFactor_ - offsetBefore_;
    if (!std::isfinite(x) || std::fabs(x) > std::numeric_limits<float>::max()) return false;
    *value = float(x);
    return true;
}

const char* PFloat::formatTemplate(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char* out = scratch(client);
    // displayValue is virtual, so a PFloatDb prints decibels through this same method.
    sliderformat::formatFloatOnly(out, kScratchSize, text, displayValue(value_.load()));
    return out;
}

const char* PFloat::getDisplayText(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char* out = scratch(client);
    sliderformat::formatFloatTemplate(out, kScratchSize, text, displayValue(value_.load()));
    return out;
}

SetResult PFloat::setDisplayText(const char* text) {
    if (!text || !*text) return SetResult::Unchanged;
    double shown = 0.0;
    float value = 0.0f;
    if (!sliderformat::parseDisplayNumber(text, &shown) || !valueFromDisplay(shown, &value))
        return SetResult::Rejected;
    // The limits are in stored units, so the test follows the conversion: a PTilt refuses a typed
    // 6000000 because it becomes 6, above 5. It has to happen here since setValue tests no range.
    if (!(value >= minimum_ && value <= maximum_)) return SetResult::Rejected;
    return setValue(value) ? SetResult::Changed : SetResult::Unchanged;
}

void PFloat::restore(RestoreKind kind) {
    restoreKept(kind, factory_, preset_, saved_, [this](float v) REQUIRES(settingsLock()) { setValue(v); });
}

std::optional<std::string> PFloat::getValueText(int index) const {
    if (index != 0) return std::nullopt;
    char text[32];
    // Nine significant digits are enough for any finite float to read back as the same value
    // through setValueText.
    std::snprintf(text, sizeof text, "%.9g", double(value_.load()));
    return std::string(text);
}

SetResult PFloat::setValueText(int index, std::string_view text) {
    float value = 0.0f;
    if (index != 0 || !sliderformat::parseSettingsFloat(text, &value)) return SetResult::Rejected;
    if (!(value >= minimum_ && value <= maximum_)) return SetResult::Rejected;
    return setValue(value) ? SetResult::Changed : SetResult::Unchanged;
}

float PFloat::getStepCount() const {
    // A range of 0..1 with 2 decimals and a scale of 1 gives 100 steps, or 200 with half steps.
    // The display factor and the offsets take no part.
    double steps = (double(maximum_) - double(minimum_)) * powerOfTen(decimals_) * displayScale_;
    if (halfStep_) steps *= 2.0;
    steps = std::round(steps);  // halves away from zero
    if (!(steps > 0.0)) return 0.0f;
    // The lookup comes after doubling and rounding, so a range of 19 steps becomes 40, but with
    // half steps it is looked up as 38 and becomes 60.
    if (ratioMode_) steps = ratioSteps(steps);
    return narrow(steps);
}

// Curves stay linear: the value moves in equal steps across the range.
float PFloat::positionToValue(float position) const {
    const double low = minimum_, high = maximum_;
    const double steps = getStepCount();
    // With no steps there is nothing to snap to, and the division below would be by zero, so the
    // value follows the position continuously.
    if (steps < 1.0) return narrow(low + double(position) * (high - low));
    // Snaps to the nearest step: over 0..1 with 100 steps, position 0.333 gives k = 33 and the
    // value 0.33.
    const double k = std::floor(double(position) * steps + 0.5);
    // The last step returns the stored maximum itself, so rounding in the formula below cannot
    // miss it.
    if (k == steps) return maximum_;
    return narrow(low + k * (high - low) / steps);
}

float PFloat::valueToPosition(float value) const {
    const double range = double(maximum_) - double(minimum_);
    if (range == 0.0) return 0.0f;
    return narrow((double(value) - double(minimum_)) / range);
}

bool PFloat::setPosition(float position) {
    // A NaN would pass through the mapping, and setValue stores every NaN it is given.
    if (std::isnan(position)) return false;
    float value = positionToValue(position);
    // Rounding must not carry a position within 0..1 out of the range.
    if (position >= 0.0f && position <= 1.0f) value = std::clamp(value, minimum_, maximum_);
    return setValue(value);
}

void PFloat::getTicks(int* normal, int* normalDrag, int* fast) const {
    linearTicks(getStepCount(), normal, normalDrag, fast);
}

// ---------------------------------------------------------------- PFloatDb

namespace {
// Stands in for a minimum of 0, whose logarithm is minus infinity. logLow and getStepCount must
// use the same floor, or the step count would no longer match the curve.
constexpr double kLowestLinear = 0.000001;
}

PFloatDb::PFloatDb(Application* ownerApp, int32_t paramId, float minimum, float maximum, float defaultValue,
                   int decimals)
    : PFloat(ownerApp, paramId, minimum, maximum, defaultValue, decimals) {
    if (minimum < 0.0f || maximum <= 0.0f)
        throw std::invalid_argument(idText(paramId) + "a decibel range needs a minimum of 0 or more and a maximum above 0");
    typeCode = TypeFloatDb;
}

double PFloatDb::logLow() const noexcept {
    return std::log2(std::max(double(minimum()), kLowestLinear));
}

double PFloatDb::logHigh() const noexcept {
    return std::log2(double(maximum()));
}

float PFloatDb::getStepCount() const {
    // From 0 to 1 with 1 decimal, the ratio of 1000000 is 120 dB, which makes 1200 steps of 0.1
    // dB. Ratio mode has no effect here.
    double steps = 20.0 * std::log10(double(maximum()) / std::max(double(minimum()), kLowestLinear)) *
                   powerOfTen(decimals());
    if (halfStep()) steps *= 2.0;
    steps = std::trunc(steps + 0.5);
    return steps > 0.0 ? narrow(steps) : 0.0f;
}

float PFloatDb::positionToValue(float position) const {
    if (hasZeroStep()) {
        const double steps = getStepCount();
        // With 1200 steps, positions below about 0.000417 mean 0. A range without steps always
        // gives 0.
        if (steps <= 0.0 || double(position) < 0.5 / steps) return 0.0f;
    }
    const double p = position;
    // Interpolates between the logarithms, without snapping to a step as PFloat does. From 0.01 to
    // 1, position 0.5 gives about 0.1, halfway in decibels.
    return narrow(std::exp2((1.0 - p) * logLow() + p * logHigh()));
}

float PFloatDb::valueToPosition(float value) const {
    const double span = logHigh() - logLow();
    if (!(value > 0.0f) || span == 0.0) return 0.0f;  // NaN, 0 (the zero step) and below
    return narrow((std::log2(double(value)) - logLow()) / span);
}

double PFloatDb::displayValue(float value) const {
    // The display scale and offsetBefore are not used for decibels. A value of 0.5 shows about
    // -6.02, and 0 gives minus infinity, which becomes -99.
    const double db = 20.0 * std::log10(double(value) / kReference) * displayFactor() + offsetAfter();
    return std::fmax(db, kLowestShownDb);  // fmax also turns NaN and -inf into the floor
}

bool PFloatDb::valueFromDisplay(double shownDb, float* value) const {
    // The inverse of the decibel formula: -20 gives 0.1. The floor has no inverse, so 0 is shown
    // as -99 but a typed -99 means about 0.0000112.
    const double x = kReference * std::pow(10.0, (shownDb - offsetAfter()) / displayFactor() / 20.0);
    if (!std::isfinite(x) || std::fabs(x) > std::numeric_limits<float>::max()) return false;
    *value = float(x);
    return true;
}

void PFloatDb::getTicks(int* normal, int* normalDrag, int* fast) const {
    // Even 9 decimals with half steps make 2000000000, which still fits a 32-bit int.
    int perDb = int(powerOfTen(decimals()));
    if (halfStep()) perDb *= 2;
    if (normal) *normal = 1;
    if (normalDrag) *normalDrag = 1;
    if (fast) *fast = std::max(perDb, 1);
}

// ---------------------------------------------------------------- PTilt

namespace {
constexpr double kTiltShortest = 0.005;
// At the slider's ends u is 1 - 1 / 2.425, about 0.5876, and 5 x u^13 is about 0.00498. That lies
// just under kTiltShortest, so the floor sets the ends to 0.005. A change to one of these
// constants shifts that match.
constexpr double kTiltSpread = 2.425;
constexpr double kTiltPower = 13.0;
}  // namespace

PTilt::PTilt(Application* ownerApp, int32_t paramId, float defaultValue)
    : PFloat(ownerApp, paramId, -kLimit, kLimit, defaultValue, 0) {
    typeCode = TypeTilt;
    setDisplayTransform(1e6f, 1.0f, 0.0f, 0.0f);  // typed texts are microseconds, as shown
}

float PTilt::positionToValue(float position) const {
    // u is 1 at the centre and falls towards both ends, so the magnitude never exceeds kLimit.
    // Position 0.25 gives u = 0.794 and about -0.2485. The sign flips at the centre: just below it
    // the value is near -5, at 0.5 it is +5.
    const double u = 1.0 - std::fabs(2.0 * double(position) - 1.0) / kTiltSpread;
    const double magnitude = std::max(kTiltShortest, double(kLimit) * std::pow(u, kTiltPower));
    return float(position < 0.5f ? -magnitude : magnitude);
}

float PTilt::valueToPosition(float value) const {
    if (!std::isfinite(value)) return 0.5f;
    const double magnitude = std::fabs(double(value));
    double distance;  // |2 x position - 1|
    // The limits are settled before the formula, which at 0.005 would give about 0.9996 and leave
    // the slider just short of its end.
    if (magnitude >= kLimit)
        distance = 0.0;
    else if (magnitude <= kTiltShortest)
        distance = 1.0;  // the flat ends of the curve belong to the slider's ends
    else
        distance = std::min(1.0, (1.0 - std::pow(magnitude / kLimit, 1.0 / kTiltPower)) * kTiltSpread);
    // Both -5 and 5 have a distance of 0 and share position 0.5, which setPosition turns into +5.
    return float(value < 0.0f ? (1.0 - distance) / 2.0 : (1.0 + distance) / 2.0);
}

void PTilt::timeConstantText(float value, char* out, size_t size) {
    if (!std::isfinite(value) || std::fabs(value) >= kLimit)
        std::snprintf(out, size, "DISABLED");
    else
        std::snprintf(out, size, "%.0f \xB5s", double(value) * 1e6);
}

const char* PTilt::formatTemplate(int client, int t) {
    if (!templates.get(t) || !validClient(client)) return nullptr;
    char* out = scratch(client);
    out[0] = '\0';
    return out;
}

const char* PTilt::getDisplayText(int client, int t) {
    const char* text = templates.get(t);
    if (!text || !validClient(client)) return nullptr;
    char shown[64];
    timeConstantText(value(), shown, sizeof shown);
    char* out = scratch(client);
    // The finished text replaces the template's float conversion as a string, so the width and
    // precision written there are not applied.
    sliderformat::formatTextTemplate(out, kScratchSize, text, ConversionKind::Float, shown);
    return out;
}
