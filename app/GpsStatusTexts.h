// SPDX-License-Identifier: GPL-3.0-or-later
// The five GPS status parameters, written from the pulse synchronisation's
// published state for every widget update.
#pragma once

#include <cstddef>

#include "core/PulseSyncStatus.h"
#include "params/SettingsLock.h"

class ModelCommon;
class ParamTree;

// A rules-only walk, then the status of the model's instance configuration
// into the tree's GPS status fields and the five parameters. Setters raise
// change bytes only for values that changed, so an unchanged status costs no
// widget traffic.
void formatStatusTexts(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock());

// The status part alone: status and the average number of samples between two
// NMEA seconds into the tree's fields and parameters.
void writeStatusTexts(ParamTree& tree, const PulseSyncStatus& status, float averageSamples) REQUIRES(settingsLock());

// printf into a status field: at most 63 characters and the terminator, never
// more than size bytes. Returns the characters kept.
size_t formatStatusField(char* field, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
