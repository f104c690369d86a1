// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ShellState.h"

// Implements the auto-reset event as a flag under a mutex with a condition variable, and defines
// the shell's shared globals. A set with nobody waiting stays in the flag, so the next wait
// returns at once.
void ShellEvent::set() {
    {
        MutexLock lock(mutex_);
        signalled_ = true;
    }
    cv_.notifyOne();
}

void ShellEvent::wait() {
    MutexLock lock(mutex_);
    while (!signalled_) cv_.wait(lock);
    signalled_ = false;
}

bool ShellEvent::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    // The deadline is fixed once, so spurious wakeups do not lengthen the wait.
    while (!signalled_ && cv_.waitUntil(lock, deadline)) {
    }
    // Deciding by the flag lets a set that arrives right at the timeout still count.
    if (!signalled_) return false;
    signalled_ = false;
    return true;
}

void ShellEvent::reset() {
    MutexLock lock(mutex_);
    signalled_ = false;
}

namespace shell {

Application* application = nullptr;
std::atomic<ModelCommon*> model{nullptr};
Mutex modelMutex;
ShellEvent stopEvent;
ShellEvent startedEvent;
std::atomic<ShellWindowHandle> webDialog{0};
std::atomic<uint8_t> quitRequested{0};
std::atomic<ParamTree*> tree{nullptr};
std::atomic<WebServerSeam*> webServer{nullptr};
std::atomic<uint8_t> trayStopRequested{0};
std::atomic<int> colourDepth{0};

}  // namespace shell
