// SPDX-License-Identifier: GPL-3.0-or-later
// The INI settings file: "[section]" lines and "key=value" lines for every
// stored parameter, in declaration order. Reading takes the file as people edit
// it by hand: section and key names match without regard to case, and blanks
// around the line, the key, "=" and the value do not count. ";" and "#" start
// comment lines. An unknown section or key is reported with its line; of a key
// given twice, the first counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "params/ParamTree.h"
#include "params/SettingsFileSystem.h"
#include "params/SettingsPaths.h"

class TessarelInstanceConfig;

// Whether a parameter's value is a key or password, never to appear in a log line.
bool isSecretSetting(int32_t id) noexcept;

// The load and the save run under the settings lock (params/SettingsLock.h)
// and take the tree's settings-file lock themselves.

// Applies the user settings file, or its ".bak" copy when the file is missing or
// unreadable, to the loadable stored parameters of the tree; a missing file keeps
// the defaults. Waits as long as it takes for the tree's settings-file lock (logging
// an error at every time-out). Lines that cannot be used
// keep the current value and are reported as warnings, at most 100 of them and
// then their count; bytes from the file that are not printable text appear in
// them as \xNN. A byte-order mark at the start is skipped. A choice whose text
// names none of its options keeps the text, with a warning. A file, backup or
// folder open to other users is first made private to its owner, with a warning:
// the file holds the stream key. Links are never followed: a settings file that
// is a link counts as unreadable.
// A file or backup that exists and cannot be read is moved to a free name beside
// it that says why (".unreadable", ".too-large", ".not-a-file", ".link"), so that
// no save writes over it; an error in the log and the status path names it.
// Returns whether changes can be saved: false when such a file cannot be moved
// aside or the folder cannot be written (both reported as errors).
bool loadSettings(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                  SettingsFileSystem& files = systemSettingsFileSystem()) REQUIRES(settingsLock());
// The same, telling which parameters took a value from the file: their ids in
// file order (a rejected value does not count).
bool loadSettings(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                  std::vector<int32_t>* appliedIds, SettingsFileSystem& files = systemSettingsFileSystem())
    REQUIRES(settingsLock());

// Writes the tree's stored parameters to the user settings file so that a
// complete file, or a complete ".bak" copy of it, exists at every moment, even
// if the process dies half-way. Returns false, with an error logged and the
// status message posted, when the mutex stays taken or any step fails; the old
// file then stays as it was and the caller keeps its unsaved mark.
bool saveSettingsFile(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                      SettingsFileSystem& files = systemSettingsFileSystem()) REQUIRES(settingsLock());
