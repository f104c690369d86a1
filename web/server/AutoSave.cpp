// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/AutoSave.h"

#include <algorithm>
#include <optional>

#include "app/ModelCommon.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "params/SettingsLock.h"

namespace web {

bool saveInstanceSettings(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock()) {
    if (!model.settingsPaths || !model.config) return false;
    return saveSettingsFile(tree, *model.settingsPaths, *model.config);
}

namespace {

// Cleared before the save reads the tree, so a change during the save leaves
// it set; set again unless the save is known to have written the file.
void saveOnce(const AutoSaveSetup& setup) {
    setup.settingsDirty.store(0);
    struct Restore {
        std::atomic<uint8_t>& flag;
        bool saved = false;
        ~Restore() {
            if (!saved) flag.store(1);
        }
    } restore{setup.settingsDirty};
    if (!settingsLock().lockWithin(setup.lockTimeout)) return;
    BoundedLockHold hold(settingsLock(), std::adopt_lock);
    ModelCommon* model = setup.model;
    if (!setup.tree || !model || model->settingsLoaded.load() != 1) {
        restore.saved = true;  // nothing to save with, or nowhere (the load said so): the change is dropped
        return;
    }
    restore.saved = setup.save ? setup.save(*setup.tree, *model) : saveInstanceSettings(*setup.tree, *model);
}

}  // namespace

void runAutoSave(const AutoSaveSetup& setup) {
    using Clock = std::chrono::steady_clock;
    // When the oldest change not yet saved was signalled; empty while none is.
    std::optional<Clock::time_point> firstChange;
    const auto overdue = [&] { return firstChange && Clock::now() - *firstChange >= setup.limit; };
    while (setup.stopRequested.load() == 0) {
        std::chrono::milliseconds wait = setup.interval;
        if (firstChange) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*firstChange + setup.limit - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        // A signal (a change or the stop) starts a fresh wait, until the limit is reached.
        if (setup.event.waitFor(wait)) {
            if (!firstChange) firstChange = Clock::now();
            if (!overdue()) continue;
        }
        if (setup.stopRequested.load() != 0) continue;
        if (setup.settingsDirty.load() == 0) {
            firstChange.reset();
            continue;
        }
        // A change marked while the wait was ending has not rested: it starts a fresh wait.
        if (!overdue() && setup.event.waitFor(std::chrono::milliseconds(0))) {
            if (!firstChange) firstChange = Clock::now();
            continue;
        }
        // A change during the save signals again; a failed one waits an interval.
        firstChange.reset();
        saveOnce(setup);
    }
}

}  // namespace web
