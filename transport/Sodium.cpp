// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/Sodium.h"

#include <sodium.h>

#include <cstdlib>

#include "core/InstanceConfig.h"

namespace TRP {

void requireSodium(TessarelInstanceConfig* config) {
    if (sodium_init() >= 0) return;
    if (config != nullptr) {
        config->logger().log(TessarelLogger::LevelCritical, "Failed to initialize sodium - cannot proceed!");
        config->logger().shutdown();  // writes the line before the process ends
    }
    std::exit(1);
}

}  // namespace TRP
