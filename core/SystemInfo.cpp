// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/SystemInfo.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "platform/ErrorText.h"

namespace {

// Gathers word size, SSE2 support and processor counts once, and passes error codes on to the
// platform's text lookup. The first caller runs detect() through a function static, and later
// callers get the same record. Core counting reads small integer files below the given folder,
// where a missing or non-numeric file makes readInt return false.
bool readInt(const std::string& path, long* value) {
    std::ifstream in(path);
    return static_cast<bool>(in >> *value);
}

SystemCapabilities detect() noexcept {
    SystemCapabilities caps;
    caps.wordBits = int(sizeof(void*) * 8);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    caps.sse2 = __builtin_cpu_supports("sse2");
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    caps.logicalProcessors = online > 0 ? int(online) : 1;
    try {
        caps.cores = countPhysicalCores("/sys/devices/system/cpu");
    } catch (...) {
        caps.cores = 0;
    }
    // Without a readable topology each online processor counts as a core, so the count is at least
    // 1.
    if (caps.cores <= 0) caps.cores = caps.logicalProcessors;
    return caps;
}

}  // namespace

const SystemCapabilities& detectSystemCapabilities() noexcept {
    static const SystemCapabilities caps = detect();
    return caps;
}

int countPhysicalCores(const std::string& cpuFolder) {
    DIR* dir = opendir(cpuFolder.c_str());
    if (!dir) return 0;
    std::set<std::pair<long, long>> cores;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // The digit test skips neighbours such as "cpufreq" and "cpuidle".
        if (std::strncmp(name, "cpu", 3) != 0 || !std::isdigit(static_cast<unsigned char>(name[3])))
            continue;
        const std::string topology = cpuFolder + "/" + name + "/topology/";
        long package = 0;
        long core = 0;
        if (!readInt(topology + "core_id", &core)) continue;
        readInt(topology + "physical_package_id", &package);
        // Hardware threads of one core repeat its pair: (0,0), (0,0), (0,1), (0,1) counts as 2
        // cores. An unreadable package id counts as package 0.
        cores.emplace(package, core);
    }
    closedir(dir);
    return int(cores.size());
}

std::string getSystemErrorText(int code) {
    return platform::errorText(code);
}
