// SPDX-License-Identifier: GPL-3.0-or-later
// The main worker: takes the program from a built model root and parameter
// tree to a running encoder with its web interface and tray icon, waits for
// the stop request and takes everything down in order.
#pragma once

#include <cstdint>
#include <vector>

#include "params/SettingsLock.h"

class ModelCommon;
class ParamTree;

// Runs on its own thread. Reads shell::application and shell::model, which
// the caller sets up with the tree; it destroys the model root and the tree
// at the end. The web server goes through the web-server seam, the tray icon
// through the current desktop shell. Returns 0.
int runMainThread();

// Finds the default input device and writes it into the engine settings; with
// none, posts and logs "Cannot retrieve default soundcard". Returns the device
// index or -1.
int findDefaultSoundcard(ModelCommon& model);

// Hands the status messages held so far (oldest first) and all later ones to
// the tree's error list.
void routeStatusToErrorList(ModelCommon& model, ParamTree& tree);

// A device setting that the settings file did not give follows the default
// device, when there is one.
void selectDefaultSoundcard(ParamTree& tree, const std::vector<int32_t>& appliedIds, int defaultDevice)
    REQUIRES(settingsLock());
