// SPDX-License-Identifier: GPL-3.0-or-later
// Process-wide state of the application shell: one of each per process, set
// up by the entry and read by the main worker, the console handler and the tray.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Mutex.h"

struct Application;
class ModelCommon;
class ParamTree;
class WebServerSeam;

// Auto-reset event: one wait consumes one set; sets while set coalesce.
class ShellEvent {
public:
    void set();
    void wait();
    // True when the event was set within the time (and is consumed).
    bool waitFor(std::chrono::milliseconds timeout);
    bool waitFor(long long milliseconds) { return waitFor(std::chrono::milliseconds(milliseconds)); }
    void reset();

private:
    Mutex mutex_;
    ConditionVariable cv_;
    bool signalled_ GUARDED_BY(mutex_) = false;
};

// Opaque window handle of the desktop-shell layer (0: none).
using ShellWindowHandle = std::uintptr_t;

namespace shell {

extern Application* application;          // never destroyed
extern std::atomic<ModelCommon*> model;   // destroyed by the main worker at shutdown
// Held by other threads while they use the model root (the stop-signal log
// line) and by the main worker while it clears model before destroying it:
// it guards the model root's life, not a member.
extern Mutex modelMutex;
extern ShellEvent stopEvent;
extern ShellEvent startedEvent;
extern std::atomic<ShellWindowHandle> webDialog;
extern std::atomic<uint8_t> quitRequested;
extern std::atomic<ParamTree*> tree;
extern std::atomic<WebServerSeam*> webServer;
extern std::atomic<uint8_t> trayStopRequested;
extern std::atomic<int> colourDepth;

}  // namespace shell
