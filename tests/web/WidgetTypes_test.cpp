// SPDX-License-Identifier: GPL-3.0-or-later
// The record kinds are the numbers of the widget script the pages receive.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "web/content/DisplayRecords.h"
#include "web/content/MeterRecords.h"
#include "web/content/WidgetTypes.h"

// Parses the numeric assignments out of the embedded script text into a name-to-number map, then
// checks the server's C++ constants against it by name. A number changed on one side alone fails
// the test.
extern "C" const char tessarel_widget_script[];

namespace {

TEST(WidgetTypes, TheRecordKindsAreTheNumbersOfTheScriptThePagesGet) {
    const std::string script = tessarel_widget_script;
    std::map<std::string, int> numbers;
    // The leading \n ties a match to the start of a line, so an indented or commented-out
    // assignment is not counted.
    const std::regex line(R"(\nWIDGETTYPE\.([A-Z0-9_]+) *= *([0-9]+);)");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), line); it != std::sregex_iterator(); ++it) {
        numbers[(*it)[1]] = std::stoi((*it)[2]);
    }
    // The script defines 23 distinct names and 16 are compared below, so a new script kind fails
    // here first.
    EXPECT_EQ(numbers.size(), 23u);
    namespace type = web::WidgetType;
    const std::map<std::string, int> kinds = {
        {"WAVE", web::kKindWave},
        {"MPX", web::kKindMpx},
        {"DISPLAYONE", web::kKindDisplayOne},
        {"DISPLAYTWO", web::kKindDisplayTwo},
        {"DISPLAYDBS", web::kKindDisplayDbs},
        {"SLIDER", type::SLIDER},
        {"BOOL_CHECK", type::BOOL_CHECK},
        {"HEX", type::HEX},
        {"DEC", type::DEC},
        {"STRING", type::STRING},
        {"ENUM", type::ENUM},
        {"BOOL_SWITCH", type::BOOL_SWITCH},
        {"ENUMACTION2", type::ENUMACTION2},
        {"BUTTON", type::BUTTON},
        {"VELKORKOEKERROR", type::VELKORKOEKERROR},
        {"HEADER", type::HEADER},
    };
    for (const auto& [name, kind] : kinds) {
        // Stops before at() would throw on a name the script lacks.
        ASSERT_TRUE(numbers.count(name)) << name;
        EXPECT_EQ(kind, numbers.at(name)) << name;
    }
}

}  // namespace
