// SPDX-License-Identifier: GPL-3.0-or-later
// The parameter base: templates, flags, display texts and the tree's scratch.
#include "params/Param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamTree.h"

namespace {

TEST(TemplateCheckTest, ConversionMustFitTheParameter) {
    struct Case {
        const char* text;
        ConversionKind kind;
        bool fits;
    };
    // A fitting template has exactly one conversion of the right kind, or none for
    // ConversionKind::None. A doubled percent sign prints one percent sign and takes no argument,
    // so "Load|%%s" counts as plain text while "Load|%d%%" has one integer conversion. "%*d" is
    // refused because the star reads a second argument for the width, and "%n" because it writes
    // through a pointer instead of printing.
    const Case cases[] = {
        {"Whitelist|%s", ConversionKind::Text, true},
        {"Whitelist|%d", ConversionKind::Text, false},  // a text passed to %d
        {"IP|%-20.10s", ConversionKind::Text, true},
        {"Port|%d", ConversionKind::Integer, true},
        {"Port|%5i", ConversionKind::Integer, true},
        {"Port|%x", ConversionKind::Integer, true},
        {"Port|%s", ConversionKind::Integer, false},
        {"Port|%c", ConversionKind::Integer, false},
        {"Keyframe|%.1f sec", ConversionKind::Float, true},
        {"Gain|%+.2e", ConversionKind::Float, true},
        {"Gain|%g dB", ConversionKind::Float, true},
        {"Gain|%d dB", ConversionKind::Float, false},
        {"Two|%d of %d", ConversionKind::Integer, false},
        {"Load|100%%", ConversionKind::None, true},
        {"Load|%%s", ConversionKind::None, true},
        {"Load|%d%%", ConversionKind::Integer, true},
        {"Main", ConversionKind::None, true},
        {"", ConversionKind::None, true},
        {"+|", ConversionKind::None, true},
        {"Title|%s", ConversionKind::None, false},
        {"Width|%*d", ConversionKind::Integer, false},
        {"Cut|%", ConversionKind::Text, false},
        {"Count|%n", ConversionKind::Integer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // checkTemplate returns the reason for a refusal, and an empty text means that the
        // template fits. The reason is printed when a case fails.
        EXPECT_EQ(checkTemplate(c.text, c.kind).empty(), c.fits) << checkTemplate(c.text, c.kind);
    }
    // A null template gets a reason too, even where no conversion is asked for.
    EXPECT_FALSE(checkTemplate(nullptr, ConversionKind::None).empty());
}

// Each class takes only templates whose conversion prints its value: any
// other is refused when it is added. A wide-string or long-double conversion
// would read the wrong argument type.
TEST(TemplateCheckTest, EachClassRefusesTemplatesThatDoNotPrintItsValue) {
    Application app;
    // PEnum is given the address of this vector, so it is static and outlives the parameters made
    // from it.
    static const std::vector<EnumOption> kNoOptions;
    const auto makeBool = [&] { return std::make_unique<PBool>(&app, 457, false); };
    const auto makeInt = [&] { return std::make_unique<PInt>(&app, 77, 0, 10, 0); };
    const auto makeFloat = [&] { return std::make_unique<PFloat>(&app, 7776, 0.0f, 1.0f, 0.05f, 0); };
    const auto makeEnum = [&] { return std::make_unique<PEnum>(&app, 4653, &kNoOptions, -1); };
    const auto makeButton = [&] { return std::make_unique<PButton>(&app, 11815, nullptr); };
    const auto makeString = [&] { return std::make_unique<PString>(&app, 11284, 128, "secret"); };
    struct Case {
        const char* what;
        // A factory instead of a finished object gives each case a new parameter, so no template
        // from an earlier case is left in its list.
        std::function<std::unique_ptr<Param>()> make;
        const char* text;
        bool accepted;
    };
    // The conversion follows what is displayed, not how the value is held: PBool takes %s and
    // refuses %d. PButton refuses even %s, as it has no value to print.
    const Case cases[] = {
        {"PBool", makeBool, "Enabled|%d", false},
        {"PBool", makeBool, "Enabled|%f", false},
        {"PBool", makeBool, "Enabled|%s", true},
        {"PInt", makeInt, "Name|%s", false},
        {"PInt", makeInt, "Gain|%.1f", false},
        {"PInt", makeInt, "Count|%x", true},
        {"PFloat", makeFloat, "Delay|%d", false},
        {"PFloat", makeFloat, "Gain|%Lf", false},
        {"PEnum", makeEnum, "NIC|%d", false},
        {"PButton", makeButton, "+|%s", false},
        {"PString", makeString, "New password|%d", false},
        {"PString", makeString, "Name|%ls", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.text);
        const std::unique_ptr<Param> param = c.make();
        if (c.accepted) {
            EXPECT_NO_THROW(param->addTemplate(c.text));
        } else {
            EXPECT_THROW(param->addTemplate(c.text), std::invalid_argument);
        }
    }
}

TEST(TemplateListTest, AddsUpToFourAndNamesTheIdOnError) {
    TemplateList list;
    EXPECT_EQ(list.count(), 0);
    // An index without a template gives null, whether the list is empty, the index is negative or
    // it is one past the last entry.
    EXPECT_EQ(list.get(0), nullptr);
    for (const char* text : {"Error correction size / Delay|%d packets", "Delay|%d packets", "D|%d", "%d"})
        list.add(text, ConversionKind::Integer, 4588);
    EXPECT_EQ(list.count(), 4);
    EXPECT_STREQ(list.get(0), "Error correction size / Delay|%d packets");
    EXPECT_STREQ(list.get(3), "%d");
    EXPECT_EQ(list.get(4), nullptr);
    EXPECT_EQ(list.get(-1), nullptr);

    // EXPECT_THROW would not let the test read the message, which must name the parameter id
    // passed to add. FAIL() returns from the test without throwing, so the catch block cannot hide
    // it.
    try {
        list.add("E|%d", ConversionKind::Integer, 4588);
        FAIL() << "a fifth template was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("4588"), std::string::npos);
    }
    TemplateList other;
    try {
        other.add("Whitelist|%d", ConversionKind::Text, 4121);
        FAIL() << "a mismatched template was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("4121"), std::string::npos);
    }
    // The check comes before the text is stored, so a refused template takes up no place in the
    // list.
    EXPECT_EQ(other.count(), 0);
}

TEST(TemplateListTest, KeepsAtMost99Characters) {
    TemplateList list;
    // The first text is cut from 150 to 99 characters. The second, at exactly 99, must come back
    // whole, which pins the limit from both sides.
    const std::string longText(150, 'a');
    list.add(longText.c_str(), ConversionKind::None, 1);
    EXPECT_EQ(std::strlen(list.get(0)), 99u);
    const std::string exact(99, 'b');
    list.add(exact.c_str(), ConversionKind::None, 1);
    EXPECT_EQ(list.get(1), exact);
}

// The cut must not leave half a conversion at the end of a stored template.
TEST(TemplateListTest, EveryStoredTemplatePassesTheCheck) {
    TemplateList list;
    // The text is 100 characters long, one over the limit. A plain cut at 99 would keep the 98
    // letters and the percent sign but lose the s.
    const std::string text = std::string(98, 'x') + "%s";
    try {
        list.add(text.c_str(), ConversionKind::Text, 1);
    } catch (const std::invalid_argument&) {
        return;  // refusing it is fine too
    }
    EXPECT_EQ(checkTemplate(list.get(0), ConversionKind::Text), "");
}

TEST(ParamTest, FreshParameterFlags) {
    // The owner may be null here, since none of the calls in this test need the application.
    Param p(nullptr, 10178, TypeSubLevel);
    EXPECT_EQ(p.id, 10178);
    EXPECT_EQ(p.typeCode, TypeSubLevel);
    EXPECT_TRUE(p.isShown());
    EXPECT_TRUE(p.isEnabled());
    EXPECT_TRUE(p.isEditable());
    EXPECT_EQ(p.active.load(), 1);
    EXPECT_EQ(p.inMenu.load(), 1);
    EXPECT_EQ(p.displayWidth.load(), 100);
    EXPECT_EQ(p.displayHeight.load(), 50);
    EXPECT_EQ(p.state.load(), 0);
    // Nothing is pending for a new parameter: each client slot has its own three change flags, and
    // all start at 0.
    for (int client = 0; client < kClientSlots; ++client) {
        EXPECT_EQ(p.valueChanged[client].load(), 0);
        EXPECT_EQ(p.stateChanged[client].load(), 0);
        EXPECT_EQ(p.activeChanged[client].load(), 0);
    }
    // The base class has no value, so it offers no value text, refuses to set one and counts as
    // being at its default.
    EXPECT_EQ(p.getValueText(0), std::nullopt);
    EXPECT_EQ(p.setValueText(0, "1"), SetResult::Rejected);
    EXPECT_TRUE(p.isDefault());
}

TEST(ParamTest, DerivedFlagQueries) {
    Param p(nullptr, 1, TypeString);
    // Stored needs the flag and a key.
    EXPECT_FALSE(p.isStored());
    // Setting the key is enough to make the parameter stored, which shows that the stored flag is
    // on from the start.
    p.keyName = "WebWhite";
    EXPECT_TRUE(p.isStored());
    p.stored.store(0);
    EXPECT_FALSE(p.isStored());

    p.allowed.store(0);
    EXPECT_FALSE(p.isShown());
    // The first flag is put back before the second is cleared, so each is shown to hide the
    // parameter by itself. The two editable checks below work the same way.
    p.allowed.store(1);
    p.shown.store(0);
    EXPECT_FALSE(p.isShown());

    p.userChangeable.store(0);
    EXPECT_FALSE(p.isEditable());
    p.userChangeable.store(1);
    p.setReadOnly();
    EXPECT_FALSE(p.isEditable());
    EXPECT_TRUE(p.isEnabled());  // read-only is not disabled
}

TEST(ParamTest, TypeCodesOfTheFloatFamily) {
    for (const int code : {TypeFloat, TypeFloatDb, TypeTilt}) EXPECT_TRUE(isFloatFamily(code)) << code;
    // The casts give the braced list a single element type, which it needs because it mixes named
    // codes with plain numbers.
    for (const int code : {int(TypeBool), int(TypeInt), int(TypeDec), int(TypeEnum), int(TypeString), 5, 6})
        EXPECT_FALSE(isFloatFamily(code)) << code;
}

TEST(ParamTest, DisplayTextCopiesTheTemplateIntoTheClientsScratch) {
    Application app;
    ParamTree tree(&app);
    auto* heading = tree.add(std::make_unique<Param>(&app, 10188, TypeSubLevel));
    heading->addTemplate("Input");
    heading->addTemplate("In, 100%%");
    EXPECT_EQ(heading->labelText(), "Input");

    // Both texts are fetched before either is checked, so a buffer shared between clients would
    // show up as a wrong text for client 3. The returned pointer is the scratch itself, so a later
    // text for the same client overwrites it.
    const char* three = heading->getDisplayText(3, 0);
    const char* four = heading->getDisplayText(4, 1);
    EXPECT_EQ(three, tree.scratch(3));
    EXPECT_EQ(four, tree.scratch(4));
    EXPECT_STREQ(three, "Input");
    EXPECT_STREQ(four, "In, 100%%");  // unchanged, not formatted
    // Two templates were added, so index 2 is the first one missing. Client numbers outside the
    // slots give null as well, instead of reaching past the scratch buffers.
    EXPECT_EQ(heading->getDisplayText(3, 2), nullptr);
    EXPECT_EQ(heading->getDisplayText(kClientSlots, 0), nullptr);
    EXPECT_EQ(heading->getDisplayText(-1, 0), nullptr);
    // Client 31, the spare, has its own text.
    EXPECT_EQ(heading->getDisplayText(31, 0), tree.scratch(31));
    EXPECT_NE(tree.scratch(31), tree.scratch(30));
}

TEST(ParamTest, LabelIsTheTextBeforeTheBar) {
    Param p(nullptr, 524, TypeBool);
    EXPECT_EQ(p.labelText(), "");
    // Adding to the list directly lets the test name the conversion kind, which addTemplate does
    // not take as an argument.
    p.templates.add("Enable web interface|%s", ConversionKind::Text, 524);
    EXPECT_EQ(p.labelText(), "Enable web interface");
}

TEST(ParamTest, TakeChangedIgnoresClientsOutOfRange) {
    Param p(nullptr, 1, TypeBool);
    p.raiseChangeFlags();
    EXPECT_FALSE(p.takeChanged(-1));
    EXPECT_FALSE(p.takeChanged(kClientSlots));
    EXPECT_FALSE(p.takeStateChanged(-1));
    EXPECT_FALSE(p.takeActiveChanged(kClientSlots));
    // Taking the change for client 30 leaves the one for client 31 pending, as each client has its
    // own flag. The state set by raiseChangeFlags is not cleared by taking changes.
    EXPECT_TRUE(p.takeChanged(30));
    EXPECT_TRUE(p.takeChanged(31));
    EXPECT_EQ(p.state.load(), 5);
}

// The restore contract every value class shares: a saved restore returns to
// the value marked saved; a factory or preset restore returns to that value
// and makes it the saved one; a parameter that is not restorable keeps its
// value. Each class gives a factory value, two others and, where it has one,
// a preset.
template <typename P>
struct RestoreCase;

template <>
struct RestoreCase<PBool> {
    using Value = bool;
    static std::unique_ptr<PBool> make(Application* app) { return std::make_unique<PBool>(app, 457, true); }
    // The shared test needs kA to differ from both kFactory and kB. A bool has only two values, so
    // kB has to equal the factory value.
    static constexpr bool kFactory = true, kA = false, kB = true;
    // Returning nullopt tells the shared test to expect the factory value from a preset restore.
    static std::optional<bool> preset(PBool&) { return std::nullopt; }
    static void set(PBool& p, bool v) { p.setValue(v); }
    static bool value(const PBool& p) { return p.value(); }
};

template <>
struct RestoreCase<PInt> {
    using Value = int64_t;
    static std::unique_ptr<PInt> make(Application* app) { return std::make_unique<PInt>(app, 4588, 0, 255, 64); }
    static constexpr int64_t kFactory = 64, kA = 20, kB = 30;
    // This does more than report a value: it sets the preset on the parameter, so the shared test
    // calls it only when it reaches the preset step.
    static std::optional<int64_t> preset(PInt& p) {
        p.setPresetValue(10);
        return 10;
    }
    static void set(PInt& p, int64_t v) { p.setValue(v); }
    static int64_t value(const PInt& p) { return p.value(); }
};

template <>
struct RestoreCase<PFloat> {
    using Value = float;
    static std::unique_ptr<PFloat> make(Application* app) {
        return std::make_unique<PFloat>(app, 1, 0.0f, 10.0f, 2.0f, 1);
    }
    // These whole numbers, and the preset of 4, are exact in a float, so the shared test can
    // compare them with EXPECT_EQ and no tolerance.
    static constexpr float kFactory = 2.0f, kA = 6.0f, kB = 8.0f;
    static std::optional<float> preset(PFloat& p) {
        p.setPresetValue(4.0f);
        return 4.0f;
    }
    static void set(PFloat& p, float v) { p.setValue(v); }
    static float value(const PFloat& p) { return p.value(); }
};

template <>
struct RestoreCase<PString> {
    using Value = std::string;
    static std::unique_ptr<PString> make(Application* app) {
        return std::make_unique<PString>(app, 4317, 64, "default", "^d");
    }
    // Each text begins with d to match the pattern ^d given in make. The constants are inline
    // because a static member of type std::string cannot otherwise be given its value inside the
    // class.
    static inline const std::string kFactory = "default", kA = "different", kB = "dd";
    static std::optional<std::string> preset(PString&) { return std::nullopt; }
    static void set(PString& p, const std::string& v) { p.setText(v); }
    static std::string value(const PString& p) { return p.text(); }
};

template <>
struct RestoreCase<PEnum> {
    using Value = int32_t;
    static std::unique_ptr<PEnum> make(Application* app) {
        // The parameter receives the address of the options, so they are static and outlive it.
        static const std::vector<EnumOption> options{
            {10, "ten", "Ten"}, {20, "twenty", "Twenty"}, {30, "thirty", "Thirty"}};
        return std::make_unique<PEnum>(app, 6682, &options, 30);
    }
    // These are the values of the options, not their positions: 30 is the third entry of the list.
    static constexpr int32_t kFactory = 30, kA = 10, kB = 20;
    static std::optional<int32_t> preset(PEnum&) { return std::nullopt; }
    static void set(PEnum& p, int32_t v) { p.setValue(v); }
    static int32_t value(const PEnum& p) { return p.getSelectedValue(); }
};

template <typename P>
class RestoreContract : public ::testing::Test {
protected:
    using C = RestoreCase<P>;
    using Value = typename C::Value;

    // What a saved restore returns to, after the value was moved away.
    Value savedOf(P& p, const Value& elsewhere) {
        // The value must first move to something other than the expected saved one, or a restore
        // that did nothing would pass unnoticed.
        C::set(p, elsewhere);
        p.restore(RestoreKind::Saved);
        return C::value(p);
    }

    Application app;
};

using RestoredClasses = ::testing::Types<PBool, PInt, PFloat, PString, PEnum>;
// The test below runs once for each listed class. A new value class needs an entry in this list
// and its own RestoreCase.
TYPED_TEST_SUITE(RestoreContract, RestoredClasses);

// Traced for PInt: the value starts at 64, is saved at 20, moves to 30 and comes back to 20. The
// preset restore then gives 10 and the factory restore 64, and each of these becomes the new saved
// value.
TYPED_TEST(RestoreContract, SavedPresetAndFactoryRestores) {
    using C = RestoreCase<TypeParam>;
    // The fixture depends on the type parameter, so its members are reached through this.
    const auto p = C::make(&this->app);
    EXPECT_TRUE(p->isDefault());

    C::set(*p, C::kA);
    EXPECT_FALSE(p->isDefault());
    p->markValueSaved();
    C::set(*p, C::kB);
    p->restore(RestoreKind::Saved);
    EXPECT_EQ(C::value(*p), C::kA);

    // Without a preset of its own, the preset is the factory value.
    const auto preset = C::preset(*p).value_or(C::kFactory);
    C::set(*p, C::kA);
    p->restore(RestoreKind::Preset);
    EXPECT_EQ(C::value(*p), preset);
    // For PInt the saved value was 20 before the preset restore. Moving to 20 and restoring now
    // gives 10, which proves that the preset restore replaced the saved value too.
    EXPECT_EQ(this->savedOf(*p, C::kA), preset);

    C::set(*p, C::kA);
    p->restore(RestoreKind::Factory);
    EXPECT_EQ(C::value(*p), C::kFactory);
    EXPECT_TRUE(p->isDefault());
    EXPECT_EQ(this->savedOf(*p, C::kA), C::kFactory);

    // At this point the saved value equals the factory value, and the preset is not kA either. A
    // restore of any kind that still worked would therefore move the value away from kA.
    p->restorable.store(0);
    for (const RestoreKind kind : {RestoreKind::Factory, RestoreKind::Preset, RestoreKind::Saved}) {
        // The value is set again for each kind, so that every restore starts from kA whatever the
        // one before it did.
        C::set(*p, C::kA);
        p->restore(kind);
        EXPECT_EQ(C::value(*p), C::kA);
    }
}

}  // namespace
