// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "core/ErrorList.h"
#include "core/InstanceConfig.h"
#include "core/TessarelStatus.h"

namespace {

// Checks how an input level report turns into an entry in an error list. Each case reports first
// and routes the config's status ring to a table afterwards, so the message has to wait in the
// ring until then. The base class is held to recording the flag without posting.
bool endsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a tail longer than
    // the text, and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(StandaloneTessarelStatus, InputLevelMessages) {
    const struct {
        bool off;
        // A fraction: 1.05 prints as 105.00%, and the advised change is its distance from 100%,
        // here 5.00%.
        float measured;
        const char* text;
        int severity;  // 0 ok, 1 warning
    } cases[] = {
        {true, 1.05f, "Input level too high! Measured 105.00%, decrease input gain with 5.00%.", 1},
        {true, 0.5f, "Input level too low! Measured 50.00%, increase input gain with 50.00%.", 1},
        {false, 0.995f, "Input level is now OK. Measured 99.50%", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TessarelInstanceConfig config;
        StandaloneTessarelStatus status(&config);
        ErrorListTable table;
        status.reportInputLevel(c.off, c.measured);
        config.statusRing().routeTo(&table);
        // Stops the case here if the list is empty, before slot 0 is read.
        ASSERT_EQ(table.listedCount(), 1);
        const ErrorListTable::Slot slot = table.slot(0);
        EXPECT_TRUE(endsWith(slot.text, c.text)) << slot.text;
        EXPECT_EQ(slot.key, StandaloneTessarelStatus::kInputLevelKey);
        EXPECT_EQ(slot.severity, c.severity) << "the list keeps the message's severity";
        EXPECT_EQ(status.inputLevelOff(), c.off);
    }
}

TEST(TessarelStatus, BaseRecordsTheFlagAndPostsNothing) {
    TessarelInstanceConfig config;
    TessarelStatus status(&config);
    ErrorListTable table;
    status.reportInputLevel(true, 2.0f);
    EXPECT_TRUE(status.inputLevelOff());
    config.statusRing().routeTo(&table);
    EXPECT_EQ(table.listedCount(), 0);
}

}  // namespace
