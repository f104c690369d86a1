// SPDX-License-Identifier: GPL-3.0-or-later
// The slider interface of the numeric parameters (PInt, PDec, PFloat, PFloatDb,
// PTilt): positions run from 0 (the slider's start) to 1 (its end).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "params/Param.h"

class ParamSlider {
public:
    virtual ~ParamSlider() = default;

    // The current, saved and factory-default values as positions.
    virtual float getPosition() const REQUIRES(settingsLock()) = 0;
    virtual float getSavedPosition() const REQUIRES(settingsLock()) = 0;
    virtual float getDefaultPosition() const = 0;
    // Number of slider steps, a whole number held in a float.
    virtual float getStepCount() const = 0;
    // Internal setter: maps the position onto the value without limiting it to
    // 0..1 (the display refresh relies on that). True when the value changed.
    virtual bool setPosition(float position) REQUIRES(settingsLock()) = 0;
    virtual bool isLogScale() const { return false; }
    // Tick spacings: normal step, normal drag step, fast step.
    virtual void getTicks(int* normal, int* normalDrag, int* fast) const {
        if (normal) *normal = 1;
        if (normalDrag) *normalDrag = 1;
        if (fast) *fast = 10;
    }

    // Entry point for positions from outside (web, remote control): NaN is
    // refused, anything else is held to 0..1 before it is applied.
    SetResult setPositionFromOutside(float position) REQUIRES(settingsLock()) {
        if (std::isnan(position)) return SetResult::Rejected;
        if (position < 0.0f) position = 0.0f;
        if (position > 1.0f) position = 1.0f;
        return setPosition(position) ? SetResult::Changed : SetResult::Unchanged;
    }
};

// The slider part of a parameter, or null for a parameter without one.
inline ParamSlider* asSlider(Param* param) {
    return dynamic_cast<ParamSlider*>(param);
}

// Number conversions of the display templates ("label|printf format"),
// shared by the integer and float sliders (defined in PInt.cpp).
namespace sliderformat {

// The first printf conversion of a template ("%%" escapes skipped).
struct Conversion {
    size_t start = 0;     // the '%'
    size_t flagsEnd = 0;  // after flags, width and precision
    size_t end = 0;       // after the conversion character
    char character = 0;
};

// Finds the template's first conversion; false when it has none, when that
// one does not print the kind, or when it is longer than 31 characters.
// Length modifiers are dropped: the printers add the one their argument needs.
bool findConversion(std::string_view text, ConversionKind kind, Conversion* out);

// Prints a 64-bit integer with the template's conversion alone (label and unit
// left out); "" when the template has no usable conversion.
void formatIntegerOnly(char* out, size_t size, std::string_view text, long long value);
// The whole template with the 64-bit integer in place of its conversion.
void formatIntegerTemplate(char* out, size_t size, std::string_view text, long long value);
// The same for a double.
void formatFloatOnly(char* out, size_t size, std::string_view text, double value);
void formatFloatTemplate(char* out, size_t size, std::string_view text, double value);
// The whole template with a ready text in place of its conversion (of any kind).
void formatTextTemplate(char* out, size_t size, std::string_view text, ConversionKind kind, const char* value);

// Outside number texts: surrounding blanks allowed, nothing else after the
// number; floats must be finite. (Integers: readIntegerText, core/IntegerText.h.)
bool parseDisplayNumber(const char* text, double* out);
// Settings texts: the whole text is the number, nothing around it.
bool parseSettingsFloat(std::string_view text, float* out);

}  // namespace sliderformat
