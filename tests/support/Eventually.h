// SPDX-License-Identifier: GPL-3.0-or-later
// The tests' wait for an event they can only poll: a condition, a count, a
// state, each with a deadline of seconds, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Asks done() every `pace` (a millisecond unless a question costs more, such as
// a request to a program) until it holds or the time is up; whether it held.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pace);
    }
    return true;
}

}  // namespace testsupport
