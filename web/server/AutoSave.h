// SPDX-License-Identifier: GPL-3.0-or-later
// The web server's autosave: settings changed through the web are written to
// the settings file once they have rested for an interval (30 s), once per
// burst of changes, and at the latest a limit (2 min) after the first change
// not yet saved, however the changes keep coming.
// Runs on the HTTP AutoSave thread; a save holds the settings lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/Mutex.h"

#include "params/SettingsLock.h"

class ModelCommon;
class ParamTree;

namespace web {

// Writes the settings file of the instance; false when it failed. Tests put a
// stand-in here.
using SettingsSaver = std::function<bool(ParamTree& tree, ModelCommon& model)>;

// The real save: saveSettingsFile with the model root's paths and configuration.
bool saveInstanceSettings(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock());

// Auto-reset: signals given while nobody waits count as one and end the next wait at once.
class AutoSaveEvent {
public:
    void signal() {
        {
            MutexLock lock(mutex_);
            signalled_ = true;
        }
        wake_.notifyOne();
    }
    // True when signalled within the time (the signal is taken), false on the time-out.
    bool waitFor(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        MutexLock lock(mutex_);
        while (!signalled_ && wake_.waitUntil(lock, deadline)) {
        }
        if (!signalled_) return false;
        signalled_ = false;
        return true;
    }

private:
    Mutex mutex_;
    ConditionVariable wake_;
    bool signalled_ GUARDED_BY(mutex_) = false;
};

struct AutoSaveSetup {
    std::atomic<uint8_t>& stopRequested;
    std::atomic<uint8_t>& settingsDirty;
    AutoSaveEvent& event;
    ParamTree* tree;
    ModelCommon* model;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds lockTimeout;  // for the settings lock
    const SettingsSaver& save;
    std::chrono::milliseconds limit = std::chrono::minutes(2);  // from the first unsaved change to its save
};

// The autosave loop; returns once it sees the stop. A save that fails, or
// that cannot get the settings lock in time, leaves the flag set, so the
// next interval tries again and the owner's final save still sees it.
void runAutoSave(const AutoSaveSetup& setup);

}  // namespace web
