// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/AlignedNew.h"
#include "core/LastError.h"
#include "core/StreamSettings.h"
#include "core/SystemInfo.h"
#include "platform/ErrorText.h"
#include "tests/support/Files.h"

namespace {

struct Block : AlignedNew<Block> {
    char bytes[100];
};

TEST(AlignedNew, ObjectsAndArraysStartOn64Bytes) {
    for (int i = 0; i < 16; ++i) {
        auto single = std::make_unique<Block>();
        std::unique_ptr<Block[]> array(new Block[3 + i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(single.get()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(array.get()) % 64, 0u);
    }
}

TEST(LastError, RecordsTextCodeAndFatalMark) {
    LastError::clear();
    LastError::Snapshot s = LastError::read();
    EXPECT_STREQ(s.text, "");
    EXPECT_EQ(s.code, LastError::None);
    EXPECT_FALSE(s.fatal);

    ASSERT_TRUE(LastError::setText(std::string(2000, 'x').c_str(), LastError::InvalidNumber));
    ASSERT_TRUE(LastError::setText("TILT: GOT NAN INPUT.", LastError::InvalidNumber));
    s = LastError::read();
    EXPECT_STREQ(s.text, "TILT: GOT NAN INPUT.");
    // The rest of the text is zeroed, not left over from the longer text.
    for (size_t i = std::strlen(s.text); i < LastError::kTextSize; ++i) ASSERT_EQ(s.text[i], 0) << i;
    EXPECT_EQ(s.code, LastError::InvalidNumber);

    LastError::setFatalError();
    ASSERT_TRUE(LastError::setText("later report"));  // keeps code and mark
    s = LastError::read();
    EXPECT_EQ(s.code, LastError::Fatal);
    EXPECT_TRUE(s.fatal);
    EXPECT_STREQ(s.text, "later report");
    LastError::clear();
}

TEST(LastError, LongTextIsCutTo1023Characters) {
    LastError::setText(std::string(5000, 'y').c_str());
    EXPECT_EQ(std::strlen(LastError::read().text), 1023u);
    LastError::clear();
}

TEST(SystemInfo, ErrorTextHasNoLineBreak) {
    EXPECT_EQ(getSystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(getSystemErrorText(EACCES), "Permission denied");
    // Texts of other C libraries may end their line.
    EXPECT_EQ(platform::withoutLineEnd("Access is denied.\r\n"), "Access is denied.");
    EXPECT_EQ(platform::withoutLineEnd("Not found\n\n"), "Not found");
    EXPECT_EQ(platform::withoutLineEnd("two\nlines"), "two\nlines");
    EXPECT_EQ(platform::withoutLineEnd("\r\n"), "");
    EXPECT_EQ(platform::withoutLineEnd(nullptr), "");
}

// Read from the C library and /proc, apart from the paths the detection takes.
int onlineProcessors() {
    return get_nprocs();
}
int coresInCpuinfo() {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, package;
    while (std::getline(in, line)) {
        const auto value = line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1);
        if (line.rfind("physical id", 0) == 0) package = value;
        if (line.rfind("core id", 0) == 0) cores.emplace(package, value);
    }
    return int(cores.size());
}

TEST(SystemInfo, CapabilitiesDescribeThisMachineInOneSharedRecord) {
    const SystemCapabilities& first = detectSystemCapabilities();
    EXPECT_EQ(&first, &detectSystemCapabilities());
    EXPECT_EQ(first.wordBits, int(sizeof(void*) * 8));
    EXPECT_EQ(first.logicalProcessors, onlineProcessors());
    if (const int cores = coresInCpuinfo(); cores > 0) {
        EXPECT_EQ(first.cores, cores);
    } else {
        EXPECT_GE(first.cores, 1);
    }
    EXPECT_LE(first.cores, first.logicalProcessors);
#if defined(__x86_64__)
    EXPECT_TRUE(first.sse2);
#endif
}

TEST(SystemInfo, CoresCountDistinctPackageCorePairs) {
    const testsupport::TempFolder temp("tessarel-cpu");
    const std::string folder = temp.path();
    // cpu0/cpu1 are two threads of one core; cpu3 sits on a second package.
    const struct {
        const char* cpu;
        int package;
        int core;
    } cpus[] = {{"cpu0", 0, 0}, {"cpu1", 0, 0}, {"cpu2", 0, 1}, {"cpu3", 1, 0}};
    for (const auto& c : cpus) {
        const std::string topology = folder + "/" + c.cpu + "/topology";
        ASSERT_EQ(mkdir((folder + "/" + c.cpu).c_str(), 0700), 0);
        ASSERT_EQ(mkdir(topology.c_str(), 0700), 0);
        std::ofstream(topology + "/core_id") << c.core << "\n";
        std::ofstream(topology + "/physical_package_id") << c.package << "\n";
    }
    ASSERT_EQ(mkdir((folder + "/cpufreq").c_str(), 0700), 0);  // not a cpu
    EXPECT_EQ(countPhysicalCores(folder), 3);
    EXPECT_EQ(countPhysicalCores(folder + "/missing"), 0);
}

TEST(StreamSettings, TextsLongerThanTheirFieldAreRefusedWhole) {
    StreamSettings settings;
    ASSERT_TRUE(settings.setPendingKey(std::string(32, 'a')));
    EXPECT_FALSE(settings.setPendingKey(std::string(33, 'b')));
    EXPECT_EQ(settings.pendingKey(), std::string(32, 'a'));
    ASSERT_TRUE(settings.setNmeaDevice(std::string(256, 'd')));
    EXPECT_FALSE(settings.setNmeaDevice(std::string(257, 'e')));
    EXPECT_EQ(settings.nmeaDevice(), std::string(256, 'd'));
}

}  // namespace
