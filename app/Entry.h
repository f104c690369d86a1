// SPDX-License-Identifier: GPL-3.0-or-later
// The program's start: the process-wide state, the banner, the settings folder
// and its instance lock, the model root and the parameter tree, the main
// worker; then it serves the stop signals and the desktop shell's events until
// the main worker is asked to stop, and waits for it, for at most 10 s after
// the stop signal. A second stop signal or the end of that time logs a critical
// line and ends the process at once with status 1.
#pragma once

// Clears LastError.
void resetStartupGlobals() noexcept;

// Returns 0; 1, after a line on standard output, when the settings folder
// cannot be created or written or another instance holds it.
int runEntry();
