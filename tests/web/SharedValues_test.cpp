// SPDX-License-Identifier: GPL-3.0-or-later
// The values the pages share with the program reach the front end's script
// through the part the build writes from the program's headers: each name
// there holds the header's value, so a changed header changes the pages too.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/EngineSettings.h"
#include "tests/support/Files.h"
#include "web/content/DisplayRecords.h"
#include "web/content/WidgetRecord.h"

namespace {

// The number the written part gives name, or an empty text when it names none.
std::string writtenValue(const std::string& part, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(part, match, std::regex("\\bvar " + name + " = (-?[0-9]+);"))) return {};
    return match[1];
}

TEST(SharedValues, TheScriptTakesTheHeadersValues) {
    const std::string part = testsupport::readFile(FRONT_SCRIPT_VALUES);
    const struct {
        const char* name;
        long long value;
    } values[] = {
        // The pages' rows are the engine's.
        {"kDestinationRows", kDestinationRows},
        {"kScopeWidthLimit", web::DisplayState::kScopeWidthLimit},
        {"kMpxWidthLimit", web::DisplayState::kMpxWidthLimit},
    };
    for (const auto& value : values)
        EXPECT_EQ(writtenValue(part, value.name), std::to_string(value.value)) << value.name;
}

// The shared client core is a plain file that pages and Node load as it
// stands, outside the front end's script: its record end is checked against
// the program's instead.
TEST(SharedValues, TheClientCoreEndsRecordsWhereTheProgramDoes) {
    const std::string core = testsupport::readFile(PROGRAM_WEB_FILES "/shared/client-core.js");
    EXPECT_EQ(writtenValue(core, "TERMINATOR"), std::to_string(web::kRecordEnd));
}

}  // namespace
