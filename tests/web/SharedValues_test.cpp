// SPDX-License-Identifier: GPL-3.0-or-later
// The values the pages share with the program reach the front end's script
// and the client core through the files the build writes from the program's
// headers: each name there holds the header's value, so a changed header
// changes the pages too.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/EngineSettings.h"
#include "tests/support/Files.h"
#include "web/content/DisplayRaster.h"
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

// The client core the pages get is written from its source with the program's
// values; the source keeps no number of its own for them.
TEST(SharedValues, TheClientCoreTakesTheHeadersValues) {
    const std::string written = testsupport::readFile(CLIENT_CORE);
    const std::string source = testsupport::readFile(PROGRAM_WEB_FILES "/shared/client-core.js");
    const struct {
        const char* name;
        long long value;
    } values[] = {
        {"TERMINATOR", web::kRecordEnd},
        {"EMPTY_START", web::DisplayRaster::kEmptyMin},
    };
    for (const auto& value : values) {
        EXPECT_EQ(writtenValue(written, value.name), std::to_string(value.value)) << value.name;
        EXPECT_EQ(writtenValue(source, value.name), "") << value.name;
    }
    EXPECT_FALSE(std::regex_search(written, std::regex("@[A-Za-z0-9_]+@")));
}

}  // namespace
