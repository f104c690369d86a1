// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ShellState.h"

void ShellEvent::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_one();
}

void ShellEvent::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool ShellEvent::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

void ShellEvent::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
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
