// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PFloat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "params/ParamTree.h"

namespace {

// Checks the float sliders: the linear PFloat, the decibel PFloatDb and the curved PTilt. A value
// can arrive through setValue, a slider position, typed display text or settings text, and the
// tests compare what each route accepts and how it reads back. setValue and setPosition take
// values outside the range, while text and outside positions are checked or limited. Step counts
// come from range and decimals, and tick spacing follows from them. Many tests are tables of rows,
// and where one object serves all rows, a row can depend on the one before it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Collects the three results of getTicks so that a single EXPECT_EQ can compare them.
struct Ticks {
    int normal = 0, drag = 0, fast = 0;
    bool operator==(const Ticks&) const = default;
};

// getTicks returns its results through three int pointers, so swapped arguments would still
// compile. The order is normal, drag, fast.
Ticks ticksOf(const ParamSlider& slider) {
    Ticks t;
    slider.getTicks(&t.normal, &t.drag, &t.fast);
    return t;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Ticks. Without it a failure would print raw bytes.
void PrintTo(const Ticks& t, std::ostream* os) {
    *os << t.normal << "," << t.drag << "," << t.fast;
}

class PFloatTest : public ::testing::Test {
protected:
    PFloatTest() : tree(&app) {}

    // Declared before tree because the tree is built with a pointer to it. Members are destroyed
    // in reverse order, so the application also outlives the tree.
    Application app;
    ParamTree tree;
};

// ---------------------------------------------------------------- PFloat

TEST_F(PFloatTest, StepCountFromRangeAndDecimals) {
    // The count is the range times ten to the power of decimals, rounded: 0 to 5 with one decimal
    // gives 50. Ratio mode then replaces certain counts, such as 15 by 20, and leaves others such
    // as 16 alone. It works on the count and not on the maximum: 0.5 to 2 with one decimal is also
    // 15 steps and becomes 20.
    struct Case {
        float minimum, maximum;
        int decimals;
        bool halfStep, ratio;
        float steps;
    } cases[] = {
        {0, 5, 1, false, false, 50},  {0, 5, 1, true, false, 100},  // half steps double
        {0, 1, 2, false, false, 100}, {0, 0.25f, 1, false, false, 3},  // 2.5 rounds away from zero
        {0, 15, 0, false, false, 15}, {0, 15, 0, false, true, 20},  {0, 19, 0, false, true, 40},
        {0, 38, 0, false, true, 60},  {0, 79, 0, false, true, 140}, {0, 99, 0, false, true, 180},
        {0, 159, 0, false, true, 320}, {0, 16, 0, false, true, 16},  {0.5f, 2, 1, false, true, 20},
        {3, 3, 1, false, false, 0},
    };
    for (const auto& c : cases) {
        // The minimum serves as the default, which keeps the declaration valid for every row,
        // including 3 to 3.
        PFloat param(&app, 1, c.minimum, c.maximum, c.minimum, c.decimals);
        param.setHalfStep(c.halfStep);
        param.setRatioMode(c.ratio);
        EXPECT_EQ(param.getStepCount(), c.steps)
            << c.minimum << ".." << c.maximum << " decimals " << c.decimals << " half " << c.halfStep << " ratio "
            << c.ratio;
    }
    PFloat scaled(&app, 1, 0, 0.1f, 0, 0);
    // The count uses the displayed range: 0.1 times 1000 is 100 steps at zero decimals. Without
    // the transform 0.1 would round to 0 steps.
    scaled.setDisplayTransform(1000, 1, 0, 0);  // shown in ms
    EXPECT_EQ(scaled.getStepCount(), 100);
}

// With a minimum of 0 and no decimals the maximum is the step count itself. The rows sit on both
// sides of each limit: a new set starts at 64, 100, 500, 1000, 5000 and 15000, but the last one
// only above 50000.
TEST_F(PFloatTest, TicksFollowTheStepCount) {
    struct Case {
        float steps;
        Ticks ticks;
    } cases[] = {
        {63, {1, 1, 1}},        {64, {2, 1, 5}},        {99, {2, 1, 5}},          {100, {5, 1, 10}},
        {499, {5, 1, 10}},      {500, {5, 5, 10}},      {999, {5, 5, 10}},        {1000, {10, 10, 100}},
        {4999, {10, 10, 100}},  {5000, {10, 50, 100}},  {14999, {10, 50, 100}},   {15000, {50, 100, 500}},
        {50000, {50, 100, 500}}, {50001, {50, 500, 500}},
    };
    for (const auto& c : cases) {
        PFloat param(&app, 1, 0, c.steps, 0, 0);
        // Guards the meaning of the row. If the count were off, the tick comparison would test
        // another band.
        ASSERT_EQ(param.getStepCount(), c.steps);
        EXPECT_EQ(ticksOf(param), c.ticks) << "step count " << c.steps;
    }
}

TEST_F(PFloatTest, SetValueTreatsNaNAsDifferent) {
    auto* param = tree.add(std::make_unique<PFloat>(&app, 4169, 0.5f, 5.0f, 5.0f, 1));
    // Setting the default again is no change and must leave no mark to take.
    EXPECT_FALSE(param->setValue(5.0f));
    EXPECT_FALSE(param->takeChanged(3));

    EXPECT_TRUE(param->setValue(kNaN));
    EXPECT_TRUE(std::isnan(param->value()));
    EXPECT_TRUE(param->takeChanged(3));
    // The mark is kept per number: taking it under 3 leaves the one under 30 in place.
    EXPECT_TRUE(param->takeChanged(30));
    EXPECT_EQ(param->state.load(), 5);
    // Follows from NaN comparing unequal to itself, so each such call reports a change. An
    // ordinary value such as 9 is reported once.
    EXPECT_TRUE(param->setValue(kNaN)) << "a NaN never equals";
    EXPECT_TRUE(param->setValue(9.0f)) << "no range test";
    EXPECT_FALSE(param->setValue(9.0f));
}

// The part of a template before the bar is the name and the part after it is a printf format.
// getDisplayText returns both with the number filled in, formatTemplate only the number without
// its unit, and both return null past the last template.
TEST_F(PFloatTest, DisplayTexts) {
    PFloat keyframe(&app, 4169, 0.5f, 5.0f, 5.0f, 1);
    keyframe.addTemplate("Keyframe interval|%.1f sec");
    keyframe.addTemplate("Keyframe|%.1f sec");
    EXPECT_STREQ(keyframe.getDisplayText(3, 0), "Keyframe interval|5.0 sec");
    EXPECT_STREQ(keyframe.getDisplayText(3, 1), "Keyframe|5.0 sec");
    EXPECT_EQ(keyframe.getDisplayText(3, 2), nullptr);
    EXPECT_STREQ(keyframe.formatTemplate(3, 0), "5.0");
    EXPECT_EQ(keyframe.formatTemplate(3, 2), nullptr);

    // The display transform: (value + before) x scale x factor + after.
    PFloat delay(&app, 7776, 0, 1, 0.05f, 0);
    delay.addTemplate("USB reception delay|%.0f ms");
    delay.setDisplayTransform(1000, 1, 0, 0);
    EXPECT_STREQ(delay.getDisplayText(0, 0), "USB reception delay|50 ms");
    // Shows the order of the arguments: scale, factor, before, after. For 0.05 this gives (0.05 +
    // 0.5) x 100 x 2 + 1 = 111.
    delay.setDisplayTransform(100, 2, 0.5f, 1);
    EXPECT_STREQ(delay.formatTemplate(0, 0), "111");
}

// The rows share one object, so a rejected row expects the 3.0 left by an earlier row. Typed text
// may have blanks around it, but a unit after the number is refused. Empty text counts as no entry
// and is Unchanged, while the settings text test rejects it.
TEST_F(PFloatTest, DisplayTextEntryChecksFormFinitenessAndRange) {
    struct Case {
        const char* text;
        SetResult result;
        float value;
    } cases[] = {
        {"2.5", SetResult::Changed, 2.5f},  {" 3 ", SetResult::Changed, 3.0f}, {"3.0", SetResult::Unchanged, 3.0f},
        {"", SetResult::Unchanged, 3.0f},   {"abc", SetResult::Rejected, 3.0f}, {"2.5 sec", SetResult::Rejected, 3.0f},
        {"nan", SetResult::Rejected, 3.0f}, {"inf", SetResult::Rejected, 3.0f}, {"1e999", SetResult::Rejected, 3.0f},
        {"5.1", SetResult::Rejected, 3.0f}, {"0.4", SetResult::Rejected, 3.0f}, {"5", SetResult::Changed, 5.0f},
    };
    PFloat keyframe(&app, 4169, 0.5f, 5.0f, 1.0f, 1);
    for (const auto& c : cases) {
        EXPECT_EQ(keyframe.setDisplayText(c.text), c.result) << '"' << c.text << '"';
        EXPECT_EQ(keyframe.value(), c.value) << '"' << c.text << '"';
    }

    // Typed in display units; the range test is made on the float value, so
    // the declared minimum itself is accepted.
    PFloat delay(&app, 7776, 0.05f, 1, 0.5f, 0);
    delay.setDisplayTransform(1000, 1, 0, 0);
    // 50 divided by 1000 in double is slightly less than 0.05f, which is about 0.0500000007. A
    // range test made in double would therefore refuse the minimum.
    EXPECT_EQ(delay.setDisplayText("50"), SetResult::Changed);
    EXPECT_EQ(delay.value(), 0.05f);
    EXPECT_EQ(delay.setDisplayText("1001"), SetResult::Rejected);
}

// Settings text is written with nine significant digits, enough to restore any float exactly, and
// the three display decimals do not shorten it. Reading is stricter than for typed text:
// surrounding blanks and empty text are rejected.
TEST_F(PFloatTest, SettingsTextRoundTripsAndIsChecked) {
    PFloat param(&app, 7776, -1, 1, 0.05f, 3);
    const float nineDigits = 0.123456791f;
    param.setValue(nineDigits);
    const std::string text = *param.getValueText(0);
    EXPECT_EQ(text, "0.123456791");
    // Moves the value away first, so that reading the text back has to restore it.
    param.setValue(0);
    EXPECT_EQ(param.setValueText(0, text), SetResult::Changed);
    EXPECT_EQ(param.value(), nineDigits);
    EXPECT_EQ(param.setValueText(0, text), SetResult::Unchanged);

    for (const char* bad : {"nan", "NaN", "inf", "-inf", "1e39", "2", "-1.5", "", " 0.5", "0.5 ", "0,5", "abc", "++1"})
        EXPECT_EQ(param.setValueText(0, bad), SetResult::Rejected) << '"' << bad << '"';
    EXPECT_EQ(param.value(), nineDigits);
    EXPECT_EQ(param.setValueText(0, "-1"), SetResult::Changed);
    // A single plus sign is accepted, unlike "++1" above, and both ends of the range belong to it.
    EXPECT_EQ(param.setValueText(0, "+1"), SetResult::Changed);
    EXPECT_EQ(param.setValueText(1, "0"), SetResult::Rejected);
    EXPECT_EQ(param.getValueText(1), std::nullopt);
}

// 4.5 times 10 gives 45 steps, so position k / 45 must land on 0.5 + k x 0.1.
TEST_F(PFloatTest, LinearPositionsRoundTripOnTheStepGrid) {
    PFloat keyframe(&app, 4169, 0.5f, 5.0f, 5.0f, 1);
    const int steps = int(keyframe.getStepCount());
    ASSERT_EQ(steps, 45);
    for (int k = 0; k <= steps; ++k) {
        keyframe.setPosition(float(k) / float(steps));
        EXPECT_NEAR(keyframe.value(), 0.5 + k * 0.1, 1e-5) << k;
        // Rounds because the product can fall just under k, and a plain cast to int would then
        // give k - 1.
        EXPECT_EQ(int(std::lround(keyframe.getPosition() * steps)), k);
    }
    EXPECT_EQ(keyframe.value(), 5.0f) << "the last step is the maximum itself";

    // Internal positions are not limited; outside ones are held to 0..1 and NaN is refused.
    keyframe.setPosition(2.0f);
    EXPECT_GT(keyframe.value(), 5.0f);
    EXPECT_FALSE(keyframe.setPosition(kNaN));
    EXPECT_EQ(keyframe.setPositionFromOutside(kNaN), SetResult::Rejected);
    // The value is still about 9.5 from setPosition(2), since both NaN calls left it alone.
    // Infinity is held to position 1, so falling back to 5.0 is a change.
    EXPECT_EQ(keyframe.setPositionFromOutside(kInf), SetResult::Changed);
    EXPECT_EQ(keyframe.value(), 5.0f);
    EXPECT_EQ(keyframe.setPositionFromOutside(-7.0f), SetResult::Changed);
    EXPECT_EQ(keyframe.value(), 0.5f);

    // Minimum and maximum are equal, so dividing by the range would be 0 / 0. The position must be
    // 0 and not NaN.
    PFloat empty(&app, 2, 1, 1, 1, 1);
    EXPECT_EQ(empty.getPosition(), 0.0f);
}

// The restores themselves: RestoreContract in Param_test.cpp.
TEST_F(PFloatTest, SavedAndDefaultPositions) {
    PFloat param(&app, 1, 0, 10, 2, 1);
    param.setPresetValue(4);
    param.setValue(6);
    param.markValueSaved();
    param.setValue(8);
    // The saved position stays at 6 of 10 although the current value has moved on to 8. The
    // default position is 2 of 10.
    EXPECT_FLOAT_EQ(param.getSavedPosition(), 0.6f);
    EXPECT_FLOAT_EQ(param.getDefaultPosition(), 0.2f);
    param.restore(RestoreKind::Preset);
    // Restoring the preset also makes it the saved value, replacing the 6 marked before.
    EXPECT_EQ(param.savedValue(), 4.0f);
}

// Refused are a minimum above the maximum, a NaN limit and 12 decimals. The decibel type also
// refuses a negative minimum and a maximum of 0, for which no logarithm exists. A minimum of 0
// alone is allowed there and handled by the zero step.
TEST_F(PFloatTest, BadDeclarationsAreRefused) {
    EXPECT_THROW(PFloat(&app, 1, 5, 1, 2, 1), std::invalid_argument);
    EXPECT_THROW(PFloat(&app, 1, kNaN, 1, 0, 1), std::invalid_argument);
    EXPECT_THROW(PFloat(&app, 1, 0, 1, 0, 12), std::invalid_argument);
    EXPECT_THROW(PFloatDb(&app, 1, -1, 1, 0, 1), std::invalid_argument);
    EXPECT_THROW(PFloatDb(&app, 1, 0, 0, 0, 1), std::invalid_argument);
}

// ---------------------------------------------------------------- PFloatDb

TEST_F(PFloatTest, DecibelStepCount) {
    // The range is measured in decibels, 20 log10(maximum / minimum), before the decimals are
    // applied. 10 / 0.1 is 40 dB, which gives 400 steps of 0.1 dB. For a minimum of 0 the low end
    // 0.000001 is -120 dB, so the ratio stays finite.
    struct Case {
        float minimum, maximum;
        int decimals;
        bool halfStep;
        float steps;
    } cases[] = {
        {0.1f, 10, 1, false, 400},  // +-20 dB in 0.1 dB
        {0.1f, 10, 1, true, 800},
        {0.5f, 2, 2, false, 1204},  // 20 log10(4) = 12.041 dB
        {0, 1, 0, false, 120},      // the low end is 0.000001
        {1, 1, 1, false, 0},
    };
    for (const auto& c : cases) {
        PFloatDb gain(&app, 542, c.minimum, c.maximum, 1, c.decimals);
        gain.setHalfStep(c.halfStep);
        EXPECT_EQ(gain.getStepCount(), c.steps) << c.minimum << ".." << c.maximum;
    }
}

// Equal slider distances are equal ratios: the value is 0.1 x 100 to the power of the position. A
// quarter of the way gives 0.1 x 3.162 = 0.316, and the middle gives 1, which is 0 dB.
TEST_F(PFloatTest, DecibelPositionsAreLogarithmic) {
    PFloatDb gain(&app, 542, 0.1f, 10, 1, 1);
    EXPECT_EQ(gain.typeCode, TypeFloatDb);
    EXPECT_TRUE(isFloatFamily(gain.typeCode));
    EXPECT_TRUE(gain.isLogScale());
    EXPECT_FALSE(gain.hasZeroStep());
    struct Case {
        float position, value;
    } cases[] = {{0, 0.1f}, {0.25f, 0.316227766f}, {0.5f, 1}, {1, 10}};
    for (const auto& c : cases) {
        gain.setPosition(c.position);
        EXPECT_NEAR(gain.value(), c.value, c.value * 1e-5) << c.position;
        EXPECT_NEAR(gain.getPosition(), c.position, 1e-6) << c.position;
    }
    // Relies on the last row having left the slider at position 1. 3.0 is held to 1, so the value
    // stays the same.
    EXPECT_EQ(gain.setPositionFromOutside(3.0f), SetResult::Unchanged);
    // Rounding in the logarithm and power must not push the value past the maximum.
    EXPECT_LE(gain.value(), 10.0f);
    gain.setPosition(0);
    EXPECT_GE(gain.value(), 0.1f) << "the slider's ends stay within the range";
    // The decibel slider has its own tick rule: a linear slider with the same 400 steps would get
    // 5, 1, 10.
    EXPECT_EQ(ticksOf(gain), (Ticks{1, 1, 10}));
    gain.setHalfStep(true);
    EXPECT_EQ(ticksOf(gain), (Ticks{1, 1, 20}));
}

TEST_F(PFloatTest, DecibelZeroStepWithAMinimumOfZero) {
    PFloatDb level(&app, 1, 0, 1, 1, 0);
    ASSERT_TRUE(level.hasZeroStep());
    const float steps = level.getStepCount();  // 120
    // Less than half a step from the low end snaps to a true 0, a value the logarithmic curve
    // alone cannot reach. One full step of the 120 gives -119 dB.
    level.setPosition(0.4f / steps);
    EXPECT_EQ(level.value(), 0.0f);
    EXPECT_EQ(level.getPosition(), 0.0f);
    level.setPosition(1.0f / steps);
    EXPECT_NEAR(20 * std::log10(level.value()), -119.0, 1e-3);
    // The zero survives the settings text.
    level.setPosition(0);
    EXPECT_EQ(level.setValueText(0, *level.getValueText(0)), SetResult::Unchanged);
    EXPECT_EQ(level.setValueText(0, "1"), SetResult::Changed);
    EXPECT_EQ(level.setValueText(0, "0"), SetResult::Changed);
}

// 0.00001 is -100 dB and is held at -99. Zero and NaN have no finite decibel value and show the
// same text. setValue makes no range test, so NaN can reach the display.
TEST_F(PFloatTest, DecibelDisplayNeverBelowMinus99) {
    PFloatDb gain(&app, 542, 0, 10, 1, 1);
    gain.addTemplate("Input gain|%.1f dB");
    struct Case {
        float value;
        const char* shown;
    } cases[] = {{1, "0.0"}, {10, "20.0"}, {0.5f, "-6.0"}, {0.00001f, "-99.0"}, {0, "-99.0"}, {kNaN, "-99.0"}};
    for (const auto& c : cases) {
        gain.setValue(c.value);
        EXPECT_STREQ(gain.formatTemplate(0, 0), c.shown) << c.value;
        EXPECT_EQ(std::string(gain.getDisplayText(0, 0)), std::string("Input gain|") + c.shown + " dB");
    }
}

// Typed text is in decibels and is converted before the range test: -6 becomes 10 to the power of
// -6 / 20, about 0.501. The range 0.1 to 10 is -20 to 20 dB, so 21 and -99 are refused. "1e308" is
// a finite number, but its conversion overflows.
TEST_F(PFloatTest, DecibelEntry) {
    PFloatDb gain(&app, 542, 0.1f, 10, 1, 1);
    EXPECT_EQ(gain.setDisplayText("-6"), SetResult::Changed);
    EXPECT_NEAR(gain.value(), 0.501187f, 1e-6);
    EXPECT_EQ(gain.setDisplayText("20"), SetResult::Changed);
    EXPECT_NEAR(gain.value(), 10.0f, 1e-5);
    for (const char* bad : {"21", "-99", "nan", "-inf", "1e308", "loud", "3 dB"})
        EXPECT_EQ(gain.setDisplayText(bad), SetResult::Rejected) << bad;
    EXPECT_NEAR(gain.value(), 10.0f, 1e-5);
    // As decibels 11 would fit the range. It is refused because settings text holds the linear
    // value, whose maximum is 10.
    EXPECT_EQ(gain.setValueText(0, "11"), SetResult::Rejected) << "settings text stays linear";
    EXPECT_EQ(gain.setValueText(0, "2"), SetResult::Changed);
}

// ---------------------------------------------------------------- PTilt

TEST_F(PFloatTest, TiltPositions) {
    PTilt tilt(&app, 458, 5.0f);
    EXPECT_EQ(tilt.typeCode, TypeTilt);
    EXPECT_EQ(tilt.getStepCount(), 10000.0f);
    EXPECT_EQ(ticksOf(tilt), (Ticks{10, 50, 100}));
    // The curve is not monotonic. The left half is negative and the right half positive, with
    // 0.005 at both outer ends and the largest size, 5, in the middle.
    struct Case {
        float position, value;
    } cases[] = {{0, -0.005f}, {0.25f, -0.2485f}, {0.5f, 5}, {0.75f, 0.2485f}, {1, 0.005f}};
    for (const auto& c : cases) {
        tilt.setPosition(c.position);
        EXPECT_NEAR(tilt.value(), c.value, 1e-5) << c.position;
        EXPECT_NEAR(tilt.getPosition(), c.position, 1e-5) << c.position;
    }
}

TEST_F(PFloatTest, TiltPositionIsTheInverseOfSetPosition) {
    PTilt tilt(&app, 458, 5.0f);
    for (int k = 0; k <= 10000; ++k) {
        const float position = float(k) / 10000.0f;
        tilt.setPosition(position);
        const float value = tilt.value();
        // Both readings must be taken before setPosition(back) overwrites the value they are
        // compared with.
        const float back = tilt.getPosition();
        // The ends of the curve are flat (held at 0.005 s), so only the value round-trips there.
        tilt.setPosition(back);
        ASSERT_NEAR(tilt.value(), value, std::fabs(value) * 1e-4) << k;
        // Near the ends several positions share the value 0.005, so getPosition cannot tell which
        // one was set. The position is compared only outside that flat part.
        if (std::fabs(value) > 0.0051f) {
            ASSERT_NEAR(back, position, 2e-4) << k;
        }
    }
}

// The value is shown in microseconds, so 0.005 becomes 5000, with the unit added although the
// template does not contain it. A size of 5 or a NaN shows DISABLED in place of a number.
// formatTemplate gives an empty text here, but still null for a template that does not exist.
TEST_F(PFloatTest, TiltDisplayText) {
    PTilt tilt(&app, 458, 5.0f);
    tilt.addTemplate("RC|%.0f");
    EXPECT_STREQ(tilt.formatTemplate(3, 0), "");
    EXPECT_EQ(tilt.formatTemplate(3, 1), nullptr);
    struct Case {
        float value;
        const char* shown;
    } cases[] = {
        {5, "RC|DISABLED"},          {-5, "RC|DISABLED"},          {kNaN, "RC|DISABLED"},
        {0.005f, "RC|5000 \xB5s"},   {-0.2485f, "RC|-248500 \xB5s"}, {1.5f, "RC|1500000 \xB5s"},
    };
    // The expected texts hold the micro sign as the single byte B5, not as the two bytes of UTF-8.
    // The escape ends before the "s" because that is not a hex digit.
    for (const auto& c : cases) {
        tilt.setValue(c.value);
        EXPECT_STREQ(tilt.getDisplayText(3, 0), c.shown) << c.value;
    }
    // Typed in microseconds, like the text shows.
    EXPECT_EQ(tilt.setDisplayText("5000"), SetResult::Changed);
    EXPECT_NEAR(tilt.value(), 0.005f, 1e-9);
    // The word shown for the end value cannot be typed back; only numbers are accepted. 6000000 is
    // 6 seconds and lies beyond the limit of 5.
    EXPECT_EQ(tilt.setDisplayText("DISABLED"), SetResult::Rejected);
    EXPECT_EQ(tilt.setDisplayText("6000000"), SetResult::Rejected);
    // Settings text is in seconds and keeps the sign, unlike the typed microseconds above.
    EXPECT_EQ(tilt.setValueText(0, "-0.25"), SetResult::Changed);
    EXPECT_EQ(tilt.setValueText(0, "5.5"), SetResult::Rejected);
}

}  // namespace
