// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/SessionRandom.h"

#include <random>

namespace web {

int sessionRandom() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<int>(generator() % 32768u);
}

}  // namespace web
