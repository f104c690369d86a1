// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/KeyDerivation.h"

#include <utility>

KeyDerivation::~KeyDerivation() { wait(); }

bool KeyDerivation::start(std::function<void()> work) {
    MutexLock lock(mutex_);
    if (running_) return false;
    // The last one has said it is done: all that is left of it is its end.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    ++started_;
    thread_ = std::thread([this, work = std::move(work)] {
        work();
        MutexLock done(mutex_);
        running_ = false;
        done_.notifyAll();
    });
    return true;
}

bool KeyDerivation::running() {
    MutexLock lock(mutex_);
    return running_;
}

uint64_t KeyDerivation::startedCount() {
    MutexLock lock(mutex_);
    return started_;
}

void KeyDerivation::wait() {
    std::thread finished;
    {
        MutexLock lock(mutex_);
        while (running_) done_.wait(lock);
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
}
