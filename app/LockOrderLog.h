// SPDX-License-Identifier: GPL-3.0-or-later
// The program's answer to a lock taken out of the declared order: a critical
// line in the log naming both locks, once for each pair, and the take goes on.
// The lock is taken with a time limit and refuses as ever when it cannot be
// had; ending the program would end the stream.
#pragma once

#include <memory>

class TessarelInstanceConfig;

// Breaks from now on are logged to config's logger while it lives and logs;
// otherwise they go to standard error.
void logLockOrderBreaks(std::weak_ptr<TessarelInstanceConfig> config);
