// SPDX-License-Identifier: GPL-3.0-or-later
// The program's start: the process-wide state, the banner, the model root and
// the parameter tree, the main worker; then it serves the stop signals and the
// desktop shell's events until the main worker is asked to stop, and waits for it.
#pragma once

// Clears LastError.
void resetStartupGlobals() noexcept;

// Returns 0 in every case.
int runEntry();
