// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/LogLimited.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/AllocationCounter.h"
#include "tests/support/RecordingLogSink.h"

namespace {

using TessarelLogger::LevelError;

// Calls logLimited at seven chosen times and checks which calls log, what text comes out, and that
// no call allocates. A full second must have passed: 999'999'999 is held back, 1'000'000'000 is
// written and reports the 3 calls skipped since.
TEST(LogLimited, FirstAtOnceThenOneASecondWithTheCountAndNoAllocation) {
    platform::FakeWallClock wall(0);
    TessarelLogger::Logger logger(wall);
    const auto log = testsupport::recordLogging(logger, testsupport::RecordingLogSink::ControlRecords::Skip);
    LogThrottle throttle;
    std::vector<bool> written;
    const int64_t times[] = {0, 1, 2, 999'999'999, 1'000'000'000, 1'500'000'000, 9'000'000'000};
    for (size_t i = 0; i < std::size(times); ++i) {
        bool done;
        {
            testsupport::AllocationScope scope;
            done = logLimited(logger, throttle, times[i], LevelError, "Block {} of {} refused", int(i), "left");
            EXPECT_EQ(scope.count(), 0u) << i;
        }
        // Stored outside the counting scope, because a growing vector allocates too.
        written.push_back(done);
    }
    // The lines were logged before start, so the logger has to hold them until now; shutdown
    // precedes the snapshot so that they are delivered.
    logger.start();
    logger.shutdown();
    EXPECT_EQ(written, (std::vector<bool>{true, false, false, false, true, false, true}));
    const std::vector<testsupport::RecordedLine> expected = {
        {LevelError, "Block 0 of left refused"},
        {LevelError, "Block 4 of left refused (3 more suppressed)"},
        {LevelError, "Block 6 of left refused (1 more suppressed)"},
    };
    EXPECT_EQ(log->snapshot(), expected);
}

}  // namespace
