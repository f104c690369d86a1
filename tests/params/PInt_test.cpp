// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PInt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "params/PLayout.h"
#include "params/ParamTree.h"

namespace {

// Checks the whole-number slider parameter through its public calls: slider positions, display
// texts, settings texts and change flags, and the decimal field PDec along with it. The fixture
// builds an Application and a ParamTree on it, and addDelay puts a 0..255 parameter with two
// templates into that tree; cases that need another range build a PInt on the stack. Two kinds of
// way in are compared: the internal setters, which store values outside the range, and the texts
// and outside positions, which reject such values or hold them to the limits.
class PIntTest : public ::testing::Test {
protected:
    PIntTest() : tree(&app) {}

    // Error correction size / Delay: 0..255 in steps of 1.
    PInt* addDelay(int64_t value = 64) {
        // The tree is handed the unique_ptr; the test keeps a plain pointer that it must not
        // delete.
        auto* param = tree.add(std::make_unique<PInt>(&app, 4588, 0, 255, value));
        // The order of these two calls sets the template index: 0 is the long text, 1 the short
        // one, and 2 gives null.
        param->addTemplate("Error correction size / Delay|%d packets");
        param->addTemplate("Error correction|%d packets");
        return param;
    }

    // True means that the change was announced to every client, not just to one of them.
    static bool allValueBytesRaised(const Param& param) {
        for (int c = 0; c < kParamClients; ++c)
            if (!param.valueChanged[c].load()) return false;
        return true;
    }
    // Lowers the flags by hand, so that a raise seen later cannot be left over from an earlier
    // change.
    static void clearValueBytes(Param& param) {
        for (auto& flag : param.valueChanged) flag.store(0);
    }

    // Must stay declared before tree, which is given its address: members are destroyed in reverse
    // order, so the Application outlives the tree.
    Application app;
    ParamTree tree;
};

TEST_F(PIntTest, DelaySliderPositionsAndStepCount) {
    // 51 / 255 = 0.2. The current, saved and default positions agree at first, as all three start
    // from the constructor's value.
    PInt* delay = addDelay(51);
    EXPECT_FLOAT_EQ(delay->getStepCount(), 255.0f);
    EXPECT_FLOAT_EQ(delay->getPosition(), 0.2f);
    EXPECT_FLOAT_EQ(delay->getSavedPosition(), 0.2f);
    EXPECT_FLOAT_EQ(delay->getDefaultPosition(), 0.2f);

    // The update record sends (int)(position x step count + 0.5).
    delay->setValue(4);
    // 4 / 255 has no exact float form, so the product may fall just below 4; with the added half
    // it is about 4.5, which the cast cuts to 4 and never to 3.
    EXPECT_EQ(int(delay->getPosition() * delay->getStepCount() + 0.5f), 4);
    EXPECT_FLOAT_EQ(delay->getSavedPosition(), 0.2f) << "the saved value moves only when marked";
    delay->markValueSaved();
    EXPECT_FLOAT_EQ(delay->getSavedPosition(), 4.0f / 255.0f);

    EXPECT_TRUE(delay->setPosition(0.2f));
    EXPECT_EQ(delay->value(), 51);
}

TEST_F(PIntTest, StepCountIsASignedDivision) {
    struct Case {
        int64_t minimum, maximum;
        float steps;
    } cases[] = {{0, 255, 255.0f}, {0, 0, 0.0f}, {5, 0, -5.0f}, {-100, 100, 200.0f}};
    for (const auto& c : cases) {
        PInt param(&app, 1, c.minimum, c.maximum, 0);
        // The sign is kept when the limits are reversed: 0 - 5 gives -5 steps, and 100 - (-100)
        // gives 200.
        EXPECT_EQ(param.getStepCount(), c.steps) << c.minimum << ".." << c.maximum;
    }
}

TEST_F(PIntTest, EmptyRangeLikeActiveOutputs) {
    // The count of active outputs is declared with a maximum of 0; the display
    // refresh still stores larger counts through the internal setter.
    PInt outputs(&app, 6998, 0, 0, 0);
    EXPECT_EQ(outputs.getStepCount(), 0.0f);
    EXPECT_EQ(outputs.getPosition(), 0.0f);
    EXPECT_TRUE(outputs.setValue(3));
    EXPECT_EQ(outputs.value(), 3);
    EXPECT_EQ(outputs.getPosition(), 0.0f) << "no division by a range of no width";
    // Typed and stored texts are tested against 0..0, so both are refused, while the 3 stored by
    // setValue stays.
    EXPECT_EQ(outputs.setDisplayText("2"), SetResult::Rejected);
    EXPECT_EQ(outputs.setValueText(0, "2"), SetResult::Rejected);
    EXPECT_EQ(outputs.value(), 3);
}

TEST_F(PIntTest, InternalSetPositionRoundsAndIsNotLimited) {
    struct Case {
        int64_t maximum;
        float position;
        int64_t value;
    } cases[] = {
        {255, 0.2f, 51},   {255, 0.0f, 0},     {255, 1.0f, 255},
        {10, 0.25f, 3},    // 2.5 steps round up
        {255, 1.5f, 383},  {255, -0.5f, -127},  // outside 0..1: outside the range
    };
    for (const auto& c : cases) {
        // Starts at 7, which no row expects, so a setter that did nothing would fail on each of
        // them.
        PInt param(&app, 1, 0, c.maximum, 7);
        param.setPosition(c.position);
        // Halves go up on both sides of zero: 1.5 x 255 = 382.5 gives 383, and -0.5 x 255 = -127.5
        // gives -127, not -128.
        EXPECT_EQ(param.value(), c.value) << "max " << c.maximum << " position " << c.position;
    }
    PInt param(&app, 1, 0, 255, 7);
    EXPECT_FALSE(param.setPosition(std::nanf("")));
    EXPECT_EQ(param.value(), 7);
    param.setPosition(std::numeric_limits<float>::infinity());  // must not overflow
}

TEST_F(PIntTest, OutsidePositionsAreHeldToTheSlider) {
    PInt* delay = addDelay(64);
    // NaN has no nearest end of the slider, so it is rejected. Infinity and 7.0 are both held to
    // 1, which is why the second of them finds 255 already stored.
    EXPECT_EQ(delay->setPositionFromOutside(std::nanf("")), SetResult::Rejected);
    EXPECT_EQ(delay->value(), 64);
    EXPECT_EQ(delay->setPositionFromOutside(std::numeric_limits<float>::infinity()), SetResult::Changed);
    EXPECT_EQ(delay->value(), 255);
    EXPECT_EQ(delay->setPositionFromOutside(7.0f), SetResult::Unchanged);
    EXPECT_EQ(delay->setPositionFromOutside(-3.0f), SetResult::Changed);
    EXPECT_EQ(delay->value(), 0);

    // A range wider than a float's precision (its step count rounds up as a
    // float) still ends at the maximum.
    const int64_t maximum = (int64_t(1) << 40) + 100000;
    // Floats near 2^40 lie 131072 apart, so the count 2^40 + 100000 becomes 2^40 + 131072. Without
    // a limit on the result, position 1 would end 31072 above the maximum.
    PInt wide(&app, 2, 0, maximum, 0);
    ASSERT_GT(double(wide.getStepCount()), double(maximum));
    wide.setPositionFromOutside(1.0f);
    EXPECT_EQ(wide.value(), maximum);
}

TEST_F(PIntTest, FormatTemplateGivesTheNumberAlone) {
    struct Case {
        const char* templateText;
        int64_t value, offset;
        const char* expected;
    } cases[] = {
        {"Limit rate below|%d kbit/s", 256, 0, "256"},  // not "256 kbi"
        {"Error correction size / Delay|%d packets", 51, 0, "51"},
        {"Port|%d", 5000000000, 0, "5000000000"},  // printed as 64 bits
        {"Delay|%5d ms", 42, 0, "   42"},
        {"Count|%d", 51, -1, "50"},
        {"Rate %% used|%i%%", 12, 0, "12"},
        {"Plain label", 9, 0, ""},
    };
    for (const auto& c : cases) {
        // The maximum leaves room for 5000000000, which does not fit in 32 bits although its
        // template says %d.
        PInt param(&app, 1, 0, 10000000000, c.value);
        param.addTemplate(c.templateText);
        param.setDisplayOffset(c.offset);
        // Only the conversion is printed, with its width but without the label and the unit. A
        // template without a conversion gives an empty text; a template that does not exist gives
        // null.
        const char* text = param.formatTemplate(3, 0);
        ASSERT_NE(text, nullptr) << c.templateText;
        EXPECT_STREQ(text, c.expected) << c.templateText;
        EXPECT_EQ(param.formatTemplate(3, 1), nullptr);
    }
}

TEST_F(PIntTest, DisplayTextFillsTheWholeTemplate) {
    PInt* delay = addDelay(51);
    EXPECT_STREQ(delay->getDisplayText(3, 0), "Error correction size / Delay|51 packets");
    EXPECT_STREQ(delay->getDisplayText(3, 1), "Error correction|51 packets");
    EXPECT_EQ(delay->getDisplayText(3, 2), nullptr);

    // Each client has its own scratch text; the number text overwrites only its own.
    const char* forClient4 = delay->getDisplayText(4, 0);
    EXPECT_STREQ(delay->formatTemplate(3, 0), "51");
    EXPECT_STREQ(forClient4, "Error correction size / Delay|51 packets");

    delay->setDisplayOffset(1000);
    EXPECT_STREQ(delay->getDisplayText(3, 0), "Error correction size / Delay|1051 packets");

    PInt percent(&app, 2, 0, 100, 7);
    percent.addTemplate("Load %%|%d%%");
    EXPECT_STREQ(percent.getDisplayText(0, 0), "Load %|7%");
}

TEST_F(PIntTest, DisplayTextEntryChecksFormAndRange) {
    // The rows run in order on one parameter, so each expected value is what the earlier rows
    // left: the later "52" is Unchanged only because 52 is already stored.
    struct Case {
        const char* text;
        SetResult result;
        int64_t value;
    } cases[] = {
        {"51", SetResult::Changed, 51},
        {"52", SetResult::Changed, 52},
        {"  53 ", SetResult::Rejected, 52},
        {"5 3", SetResult::Rejected, 52},
        {"52", SetResult::Unchanged, 52},
        {"", SetResult::Unchanged, 52},
        {"abc", SetResult::Rejected, 52},
        {"51 packets", SetResult::Rejected, 52},
        {"256", SetResult::Rejected, 52},
        {"-1", SetResult::Rejected, 52},
        {"4294967347", SetResult::Rejected, 52},  // 2^32 + 51: a 32-bit atoi would wrap to 51
        {"99999999999999999999999", SetResult::Rejected, 52},
        {"-99999999999999999999999", SetResult::Rejected, 52},
        {"0", SetResult::Changed, 0},
    };
    PInt* delay = addDelay(64);
    for (const auto& c : cases) {
        EXPECT_EQ(delay->setDisplayText(c.text), c.result) << '"' << c.text << '"';
        EXPECT_EQ(delay->value(), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(delay->setDisplayText(nullptr), SetResult::Unchanged);

    // Typed texts include the display offset.
    delay->setDisplayOffset(100);
    // The offset is taken off before the range test: 151 - 100 = 51 fits, while 99 - 100 = -1 is
    // below the minimum.
    EXPECT_EQ(delay->setDisplayText("151"), SetResult::Changed);
    EXPECT_EQ(delay->value(), 51);
    EXPECT_EQ(delay->setDisplayText("99"), SetResult::Rejected);
}

TEST_F(PIntTest, SettingsTextIsAWholeDecimalWithinTheRange) {
    PInt* delay = addDelay(64);
    EXPECT_EQ(delay->getValueText(0), "64");
    EXPECT_EQ(delay->getValueText(1), std::nullopt);
    // These rows also build on each other, from 64 to 51, 255 and 0. Unlike a typed display text,
    // an empty settings text is an error here and not "no change".
    struct Case {
        const char* text;
        SetResult result;
    } cases[] = {
        {"51", SetResult::Changed},   {"+51", SetResult::Unchanged}, {"255", SetResult::Changed},
        {"0", SetResult::Changed},    {"256", SetResult::Rejected},  {"-1", SetResult::Rejected},
        {"", SetResult::Rejected},    {"-", SetResult::Rejected},    {" 51", SetResult::Rejected},
        {"51 ", SetResult::Rejected}, {"5 1", SetResult::Rejected},  {"0x10", SetResult::Rejected},
        {"1.5", SetResult::Rejected}, {"9223372036854775808", SetResult::Rejected},
    };
    for (const auto& c : cases) EXPECT_EQ(delay->setValueText(0, c.text), c.result) << '"' << c.text << '"';
    EXPECT_EQ(delay->value(), 0);
    EXPECT_EQ(delay->setValueText(1, "5"), SetResult::Rejected);

    // Negative ranges and the full 64-bit range round-trip.
    PInt wide(&app, 2, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0);
    for (int64_t value : {std::numeric_limits<int64_t>::min(), int64_t(-5), std::numeric_limits<int64_t>::max()}) {
        wide.setValue(value);
        const std::string text = *wide.getValueText(0);
        // Moves the value away first; otherwise the text would find its own value still stored and
        // give Unchanged.
        wide.setValue(1);
        EXPECT_EQ(wide.setValueText(0, text), SetResult::Changed) << text;
        EXPECT_EQ(wide.value(), value);
    }
}

TEST_F(PIntTest, ChangeMarkingOnlyOnAChange) {
    PInt* delay = addDelay(64);
    EXPECT_FALSE(delay->setValue(64));
    EXPECT_FALSE(delay->takeChanged(3));
    EXPECT_EQ(delay->state.load(), 0);

    EXPECT_TRUE(delay->setValue(300));  // no range test
    EXPECT_TRUE(allValueBytesRaised(*delay));
    EXPECT_EQ(delay->state.load(), 5);
    EXPECT_TRUE(delay->takeChanged(3));
    EXPECT_FALSE(delay->takeChanged(3));
    EXPECT_TRUE(delay->takeChanged(4)) << "a reader clears only its own byte";

    // The flags of the clients that have not read yet are still raised here and would hide what
    // the offset does.
    clearValueBytes(*delay);
    delay->setDisplayOffset(0);
    EXPECT_FALSE(delay->takeChanged(3));
    // The value stays the same, but the shown number changes, so every client has to be told.
    delay->setDisplayOffset(5);
    EXPECT_TRUE(allValueBytesRaised(*delay));
}

TEST_F(PIntTest, DecimalField) {
    // No range is passed: five digits give 0..99999, which is why 100000 is refused below.
    auto* port = tree.add(std::make_unique<PDec>(&app, 4417, 8854));
    port->addTemplate("Port|%d");
    EXPECT_EQ(port->typeCode, TypeDec);
    EXPECT_EQ(port->minimum(), 0);
    EXPECT_EQ(port->maximum(), 99999);
    EXPECT_EQ(port->scale(), 99999);
    EXPECT_EQ(port->digitCount, 5);
    EXPECT_EQ(port->getStepCount(), 99999.0f);
    EXPECT_STREQ(port->getDisplayText(2, 0), "Port|8854");
    EXPECT_EQ(port->setValueText(0, "100000"), SetResult::Rejected);
    EXPECT_EQ(port->setValueText(0, "8080"), SetResult::Changed);
    EXPECT_EQ(port->getValueText(0), "8080");
    EXPECT_EQ(asSlider(port), static_cast<ParamSlider*>(port));
}

TEST_F(PIntTest, SliderPartIsFoundFromTheParam) {
    Param* delay = addDelay(51);
    ParamSlider* slider = asSlider(delay);
    ASSERT_NE(slider, nullptr);
    EXPECT_FLOAT_EQ(slider->getPosition(), 0.2f);
    int normal = 0, drag = 0, fast = 0;
    slider->getTicks(&normal, &drag, &fast);
    EXPECT_EQ(normal, 1);
    EXPECT_EQ(drag, 1);
    EXPECT_EQ(fast, 10);

    PSubLevel heading(&app, 10178, "Main", 0);
    // An entry without a slider gives null, so callers have to test the result before using it.
    EXPECT_EQ(asSlider(&heading), nullptr);
}

}  // namespace
