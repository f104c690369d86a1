// SPDX-License-Identifier: GPL-3.0-or-later
// The random numbers from which a request worker draws the ids of new browser
// sessions: one generator per thread, seeded once from the system's entropy.
#pragma once

namespace web {

// 0 to 32767.
int sessionRandom();

}  // namespace web
