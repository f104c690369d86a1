// SPDX-License-Identifier: GPL-3.0-or-later
// Threads of the instance: started with the configured priority and affinity,
// joined with a logged failure instead of an escaping exception.
#pragma once

#include <functional>
#include <thread>

class TessarelInstanceConfig;
namespace TessarelLogger {
class Logger;
}

enum class ThreadPriority { Lowest = 0, Normal = 1, AboveNormal = 2, Highest = 3 };

// Tuning failures are logged once at info and never stop the thread.
std::thread startInstanceThread(TessarelInstanceConfig& config, const char* name, ThreadPriority priority,
                                std::function<void()> body);

// Joins when joinable; a failure is logged as "Failed to join thread: {}".
void joinThread(std::thread& thread, TessarelLogger::Logger& logger) noexcept;
