// SPDX-License-Identifier: GPL-3.0-or-later
// The program's legacy table against the files it is built from.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/Files.h"
#include "web/server/EmbeddedFiles.h"

namespace {

const std::string kLegacy = std::string(TEST_WEB_FILES) + "/../../../web/files/legacy";

TEST(LegacyTable, HoldsEveryFileTheFramesPagesName) {
    const web::EmbeddedFileTable& table = web::legacyFileTable;
    EXPECT_EQ(table.count, 42u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < table.count; ++i) {
        names.insert(table.names[i]);
        // main.js is the client core the build writes.
        const std::string name = table.names[i];
        const std::string bytes = testsupport::readFile(name == "main.js" ? std::string(CLIENT_CORE) : kLegacy + "/" + name);
        EXPECT_EQ(table.sizes[i], bytes.size()) << table.names[i];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.block + table.offsets[i]), table.sizes[i]), bytes)
            << table.names[i];
    }
    for (const char* name : {"velkor.js", "main.js", "jquery-1.8.3.min.js", "favicon.ico", "AboutTessarelEncoder.html",
                             "web__s.gif", "web__widget_closed.png", "web__widget_opened.png", "web__widget_empty.png",
                             "web__widget_panel2.png", "web__subselection_headerselected.png", "harmovane.png",
                             "web__button-disabled_R.png", "web__sliderbar-disabled.png"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

}  // namespace
