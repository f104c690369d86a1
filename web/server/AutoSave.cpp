// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/AutoSave.h"

#include "app/ModelCommon.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "web/server/BoundedLock.h"

namespace web {

bool saveInstanceSettings(ParamTree& tree, ModelCommon& model) {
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
    BoundedLockHold hold(globalSettingsMutex(), setup.lockTimeout);
    if (!hold.held()) return;
    ModelCommon* model = setup.model;
    if (!setup.tree || !model || model->settingsLoaded.load() != 1) {
        restore.saved = true;  // nothing to save with: the change is dropped
        return;
    }
    restore.saved = setup.save ? setup.save(*setup.tree, *model) : saveInstanceSettings(*setup.tree, *model);
}

}  // namespace

void runAutoSave(const AutoSaveSetup& setup) {
    while (setup.stopRequested.load() == 0) {
        // A signal (a change or the stop) starts a fresh wait.
        if (setup.event.waitFor(setup.interval)) continue;
        if (setup.stopRequested.load() != 0 || setup.settingsDirty.load() == 0) continue;
        // A change marked while the wait was ending has not rested: it starts a fresh wait.
        if (setup.event.waitFor(std::chrono::milliseconds(0))) continue;
        saveOnce(setup);
    }
}

}  // namespace web
