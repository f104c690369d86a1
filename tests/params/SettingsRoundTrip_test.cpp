// SPDX-License-Identifier: GPL-3.0-or-later
// Every stored parameter of the real declarations goes through the settings
// file and back with a value that is not its default.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "core/InstanceConfig.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "params/SettingsPaths.h"
#include "tests/support/Files.h"

namespace {

struct Model {
    Application application;
    ParamTree tree{&application};
    explicit Model(const ParamBuilderContext& context) { buildParameters(tree, context); }
};

ParamBuilderContext machine() {
    ParamBuilderContext context;
    context.interfaceNames = {"eth0", "wlan0"};
    context.serialDevices = {"/dev/ttyACM0", "/dev/ttyUSB0"};
    context.soundcardOptions = {{0, "0", "Card 0"}, {3, "3", "Card 3"}};
    return context;
}

std::string floatText(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(value));
    return text;
}

// Gives a parameter a value that differs from its default and needs every digit
// or character the file can hold; returns false for a class it does not know.
bool setUnusualValue(Param& p) {
    if (auto* b = dynamic_cast<PBool*>(&p)) return b->setValue(!b->value());
    if (auto* s = dynamic_cast<PString*>(&p))
        return s->setText(std::string(size_t(s->maxLength), char('a' + p.id % 26)));
    if (auto* e = dynamic_cast<PEnum*>(&p)) {
        // Every other enumeration gets a text that names no option.
        if (p.id % 2 == 0) return e->setValueText(0, "Gone " + std::to_string(p.id)) == SetResult::Changed;
        for (const EnumOption& option : *e->options())
            if (option.value != e->getSelectedValue()) return e->setValue(option.value);
        return e->setValueText(0, "Gone " + std::to_string(p.id)) == SetResult::Changed;
    }
    if (auto* i = dynamic_cast<PInt*>(&p))
        return i->setValue(i->value() == i->maximum() ? i->minimum() : i->maximum() - (i->maximum() > i->minimum()));
    if (auto* f = dynamic_cast<PFloat*>(&p)) {
        // A value inside the range with all nine significant digits in use.
        const float v = f->minimum() + (f->maximum() - f->minimum()) * 0.123456789f;
        return f->setValue(std::nextafter(v, f->maximum()));
    }
    return false;
}

std::string savedText(const Param& p) {
    if (auto* b = dynamic_cast<const PBool*>(&p)) return b->savedValue() ? "1" : "0";
    if (auto* s = dynamic_cast<const PString*>(&p)) return s->savedText();
    if (auto* e = dynamic_cast<const PEnum*>(&p)) return e->savedValueText();
    if (auto* i = dynamic_cast<const PInt*>(&p)) return std::to_string(i->savedValue());
    if (auto* f = dynamic_cast<const PFloat*>(&p)) return floatText(f->savedValue());
    return "?";
}

TEST(SettingsRoundTrip, EveryStoredParameterComesBackWithItsSavedValue) {
    testsupport::TempFolder folder("tessarel-roundtrip");
    SettingsPaths paths;
    paths.baseName = "tessarel";
    paths.userFile = folder.path() + "/tessarel.ini";
    paths.logFolder = folder.path() + "/tessarel.log";
    TessarelInstanceConfig config;

    Model before(machine());
    std::map<int, std::string> expected;
    int singles = 0;
    int rowParams = 0;
    for (size_t i = 0; i < before.tree.size(); ++i) {
        Param& p = *before.tree.at(i);
        if (!p.isStored()) continue;
        ASSERT_TRUE(setUnusualValue(p)) << "parameter " << p.id << " kept its default";
        expected[p.id] = p.getValueText(0).value_or("<none>");
        const bool row = (p.id >= 4217 && p.id < 4517) || (p.id >= 4653 && p.id < 4753);
        row ? ++rowParams : ++singles;
    }
    EXPECT_EQ(singles, 20);
    EXPECT_EQ(rowParams, 400);
    ASSERT_TRUE(saveSettingsFile(before.tree, paths, config));

    Model after(machine());
    loadSettings(after.tree, paths, config);
    for (const auto& [id, text] : expected) {
        SCOPED_TRACE(id);
        Param* p = after.tree.getParam(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getValueText(0).value_or("<none>"), text);
        EXPECT_EQ(savedText(*p), text);
    }
}

}  // namespace
