// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LockOrderLog.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/InstanceConfig.h"
#include "platform/LockRank.h"
#include "platform/Mutex.h"

namespace {

// Taken by nothing but the handler and its installer, and never while they
// wait for another lock: the handler runs with a main lock held.
Mutex configMutex;
std::weak_ptr<TessarelInstanceConfig> loggedTo GUARDED_BY(configMutex);

void logBreak(LockRank taken, LockRank held) noexcept {
    std::shared_ptr<TessarelInstanceConfig> config;
    {
        MutexLock lock(configMutex);
        config = loggedTo.lock();
    }
    const std::string text = lock_rank::breakText(taken, held);
    if (config && config->logger().isEnabled())
        config->logger().log(TessarelLogger::LevelCritical, "{}", text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void logLockOrderBreaks(std::weak_ptr<TessarelInstanceConfig> config) {
    {
        MutexLock lock(configMutex);
        loggedTo = std::move(config);
    }
    lock_rank::setBreakHandler(logBreak);
}
