// SPDX-License-Identifier: GPL-3.0-or-later
// The one key derivation from a password that may run, on a thread of its
// own: the press that starts it returns at once and holds no lock for the
// half second the derivation takes; a press while one runs starts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Mutex.h"

class KeyDerivation {
public:
    KeyDerivation() = default;
    ~KeyDerivation();  // waits for a running derivation
    KeyDerivation(const KeyDerivation&) = delete;
    KeyDerivation& operator=(const KeyDerivation&) = delete;

    // Runs work on the derivation thread; false, with nothing started, while one runs.
    bool start(std::function<void()> work);
    bool running();
    // How many have started (tests tell one derivation from the next).
    uint64_t startedCount();
    // Returns once none runs.
    void wait();

private:
    Mutex mutex_;
    ConditionVariable done_;
    bool running_ GUARDED_BY(mutex_) = false;
    uint64_t started_ GUARDED_BY(mutex_) = 0;
    std::thread thread_ GUARDED_BY(mutex_);
};
