// SPDX-License-Identifier: GPL-3.0-or-later
// Widget updates, settings changes with their apply, and the pulse status all
// at once: the refresh walks take turns under the apply lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/DisplayRefresh.h"
#include "app/GpsStatusTexts.h"
#include "params/PBool.h"
#include "params/PString.h"
#include "tests/app/RefreshSupport.h"

namespace {

TEST(RefreshConcurrency, StatusTextsSettingsAppliesAndPulseStatusRunTogether) {
    // Declared before both threads, which use it by reference. They are joined before the test
    // returns, so the model and tree outlive them.
    refreshtest::RefreshModel m;
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};

    std::thread pulse([&] {
        PulseSyncStatus status{};
        status.nmeaData = true;
        // This loop has no end of its own. It stops once done is set, which happens after the
        // settings thread is joined, so status writes can overlap all 200 rounds. Setting done
        // after pulse.join() would hang the test.
        for (int32_t second = 0; !done.load(); second = (second + 1) % 86400) {
            status.state = second % 3;
            status.matchedSecond = second;
            status.latestSecond = second + (second % 7);
            m.model->config->storePulseStatus(status, 192000.0f + float(second % 10));
            std::this_thread::yield();
        }
    });
    std::thread settings([&] {
        auto& gps = dynamic_cast<PBool&>(m.param(6679));
        auto& host = dynamic_cast<PString&>(m.param(4317 + 3));
        for (int i = 0; i < kRounds; ++i) {
            gps.setValue(i % 2 == 0);
            host.setText("192.0.2." + std::to_string(i % 250));
            refreshParametersThrice(*m.tree, *m.model);
            refreshAndApplyStreamSettings(*m.tree, *m.model);
        }
    });
    for (int i = 0; i < kRounds; ++i) formatStatusTexts(*m.tree, *m.model);
    settings.join();
    done.store(true);
    pulse.join();

    refreshAndApplyStreamSettings(*m.tree, *m.model);
    EXPECT_STREQ(m.settings().destinationHost[3], "192.0.2.199");
    EXPECT_EQ(m.settings().gpsEnabled, 0);
}

}  // namespace
