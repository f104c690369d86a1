// SPDX-License-Identifier: GPL-3.0-or-later
// The bridge between the parameters and the model the running encoder reads:
// one walk over the declarations copies bound values into the model, derives
// the parameters' flags from the current settings and hands a changed active
// stream key to the encoder host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "params/SettingsLock.h"

class ModelCommon;
class Param;
class ParamTree;
struct EngineSettings;

enum class RefreshMode {
    ApplyValues,    // copy values into the model, then the display rules
    RulesOnly,      // the display rules alone; no model field is written
    UpdateEnabled,  // the enable rules, then the display rules
};

// What one walk writes besides the parameters. Every pointer must be set.
struct RefreshTargets {
    uint8_t* webEnabled = nullptr;
    int* webPort = nullptr;
    char* allowedAddresses = nullptr;  // 1025 bytes
    EngineSettings* settings = nullptr;
    // Receives the active key text when it changed in an applying walk.
    SettingsLocked<void(void* context, const char* key)> setPendingKey;
    void* keyContext = nullptr;
    // Optional: told of every declaration that has a rule, in walk order.
    void (*visited)(void* context, size_t cursor, const Param& param) = nullptr;
    void* visitContext = nullptr;
};

// One walk over the tree's declarations, in the order they were declared;
// returns the cursor at the end (the number of declarations). Takes no lock.
size_t refreshParameters(ParamTree& tree, const RefreshTargets& targets, RefreshMode mode) REQUIRES(settingsLock());

// The walks read and write the parameters: under the settings lock.

// The walk on the model root, under the encoder host's apply mutex, so that it
// never overlaps another walk, a button action or an application of the settings.
void refreshParameters(ParamTree& tree, ModelCommon& model, RefreshMode mode) REQUIRES(settingsLock());
// Copies the parameters into the model, carries them into the running encoder
// and walks the enable rules once more over what was applied.
void refreshAndApplyStreamSettings(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock());
// Three enable walks, so that rows raised by a later row settle.
void refreshParametersThrice(ParamTree& tree, ModelCommon& model) REQUIRES(settingsLock());
