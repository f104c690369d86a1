// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace {

TEST(ThreadTuning, PrioritySettingsMapToNiceValues) {
    const struct {
        int setting;
        int nice;
    } cases[] = {{-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -20}, {-15, 19}};
    for (const auto& c : cases) EXPECT_EQ(platform::niceForPrioritySetting(c.setting), c.nice) << c.setting;
}

// Runs on a tuned thread and returns what the thread saw of itself.
struct Seen {
    int nice = 0;
    cpu_set_t cpus{};
    char name[16] = {};
};

Seen runTuned(platform::ThreadTuning tuning, std::vector<std::string>* reports) {
    Seen seen;
    std::mutex mutex;
    std::thread thread = platform::startNamedThread(
        "tuned-thread", tuning,
        [&] {
            errno = 0;
            seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            sched_getaffinity(0, sizeof(seen.cpus), &seen.cpus);
            pthread_getname_np(pthread_self(), seen.name, sizeof seen.name);
        },
        [&](const char* message) {
            std::lock_guard lock(mutex);
            reports->push_back(message);
        });
    thread.join();
    return seen;
}

// The thread runs under its name with the nice value and CPUs it was given,
// and nothing is reported.
TEST(ThreadTuning, TunedThreadSeesItsSettings) {
    struct Case {
        const char* what;
        platform::ThreadTuning tuning;
        std::optional<int> nice;  // unset: left as the process has it
        bool pinnedToCpuZero;
    };
    const Case cases[] = {
        {"lowest priority reads back nice 10", {-2, 0}, 10, false},
        {"mask 1 pins to CPU 0", {0, 1}, std::nullopt, true},
        {"only the low 32 bits of the mask count", {0, (uint64_t(1) << 40) | 1u}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> reports;
        const Seen seen = runTuned(c.tuning, &reports);
        EXPECT_STREQ(seen.name, "tuned-thread");
        EXPECT_TRUE(reports.empty());
        if (c.nice) {
            EXPECT_EQ(seen.nice, *c.nice);
        }
        if (c.pinnedToCpuZero) {
            EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
            EXPECT_TRUE(CPU_ISSET(0, &seen.cpus));
        }
    }
}

TEST(ThreadTuning, RaisedPriorityWorksOrIsReportedOnce) {
    platform::resetThreadTuningReports();
    std::vector<std::string> reports;
    const Seen first = runTuned({2, 0}, &reports);
    runTuned({2, 0}, &reports);
    if (first.nice == -10) {
        EXPECT_TRUE(reports.empty());
    } else {
        ASSERT_EQ(reports.size(), 1u);  // without the right to raise it, told once
        EXPECT_NE(reports[0].find("nice -10"), std::string::npos) << reports[0];
    }
}

}  // namespace

// A fault report needs a stack of its own when the thread's stack overflowed.
TEST(NamedThread, RunsWithAnAlternateSignalStack) {
    stack_t seen{};
    seen.ss_flags = SS_DISABLE;
    std::thread thread = platform::startNamedThread("alt-stack", {}, [&] { sigaltstack(nullptr, &seen); });
    thread.join();
    EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(seen.ss_size, size_t(16 * 1024));
}
