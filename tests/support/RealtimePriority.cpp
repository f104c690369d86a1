// SPDX-License-Identifier: GPL-3.0-or-later
// Built into the tests that pace a real-time feed (a JACK server, the program, a
// stream to receivers): they run at the lowest real-time priority where the
// machine allows it, as a broadcast machine runs JACK. The threads, servers and
// programs they start inherit it, so that ordinary load on the machine cannot
// starve the feed they measure. Without the right they run as before.
#include <sched.h>

namespace {

[[maybe_unused]] const bool realtime = [] {
    sched_param priority{};
    priority.sched_priority = 1;
    return sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
}();

}  // namespace
