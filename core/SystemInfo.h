// SPDX-License-Identifier: GPL-3.0-or-later
// What the machine offers, detected once at start; and system error texts.
#pragma once

#include <string>

struct SystemCapabilities {
    int wordBits = 0;           // 64 or 32
    bool sse2 = false;          // the SSE2 vector code may be used
    int logicalProcessors = 0;  // online
    int cores = 0;              // physical cores (distinct package/core pairs)
};

// Detects on the first call and returns the same record afterwards. Never fails.
const SystemCapabilities& detectSystemCapabilities() noexcept;

// Counts distinct (package, core) pairs under a /sys/devices/system/cpu style
// folder; 0 when it has none.
int countPhysicalCores(const std::string& cpuFolder);

// The system's text for an error code, without a trailing line break.
std::string getSystemErrorText(int code);
