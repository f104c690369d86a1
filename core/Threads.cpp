// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/Threads.h"

#include <system_error>

#include "core/InstanceConfig.h"
#include "platform/Thread.h"

// Starts named threads with the instance's priority and affinity, and joins them without letting a
// std::system_error escape.
std::thread startInstanceThread(TessarelInstanceConfig& config, const char* name, ThreadPriority priority,
                                std::function<void()> body) {
    platform::ThreadTuning tuning{config.prioritySetting(priority), config.affinityMask};
    TessarelLogger::Logger* logger = &config.logger();
    return platform::startNamedThread(name, tuning, std::move(body), [logger](const char* message) {
        // The message goes in as an argument, so braces inside it are not read as format fields.
        // The logger must outlive this callback, which holds only its pointer.
        logger->log(TessarelLogger::LevelInfo, "{}", message);
    });
}

void joinThread(std::thread& thread, TessarelLogger::Logger& logger) noexcept {
    try {
        if (thread.joinable()) thread.join();
    } catch (const std::system_error& e) {
        logger.log(TessarelLogger::LevelError, "Failed to join thread: {}", e.what());
    }
}
