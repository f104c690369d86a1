// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/KeyDerivation.h"

#include <utility>

KeyDerivation::~KeyDerivation() { wait(); }

bool KeyDerivation::start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    // The last one has said it is done: all that is left of it is its end.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    ++started_;
    thread_ = std::thread([this, work = std::move(work)] {
        work();
        std::lock_guard done(mutex_);
        running_ = false;
        done_.notify_all();
    });
    return true;
}

bool KeyDerivation::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

uint64_t KeyDerivation::startedCount() {
    std::lock_guard lock(mutex_);
    return started_;
}

void KeyDerivation::wait() {
    std::thread finished;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !running_; });
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
}
