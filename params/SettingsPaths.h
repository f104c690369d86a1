// SPDX-License-Identifier: GPL-3.0-or-later
// Where an instance keeps its settings and log files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/FileLock.h"

struct SettingsPaths {
    // Longest path accepted for any of the texts below; longer ones are refused,
    // never cut, since a cut path names some other file.
    static constexpr size_t kMaxPathChars = 512;

    std::string userFile;    // the settings file that is read and written
    std::string commonFile;  // read only, for its "UserPath=" redirect
    std::string baseName;    // "tessarel", "tessarel-<n>" for instance n > 0
    std::string logFolder;   // userFile with "log" in place of its last 3 characters
};

// The folder that holds a file: "/" for a file at the root, "." for a bare name.
std::string parentFolder(const std::string& file);

// What a running program holds of its settings folder, so that no second
// instance and no tool writes the files under it: a lock on the folder itself,
// and one on "<baseName>.lock" in it (for instances that look for that file).
// Held until the object goes.
struct SettingsFolderLock {
    platform::ExclusiveFileLock folder;
    platform::ExclusiveFileLock file;
};
// Takes the folder's lock and, withLockFile, the lock file's (made when
// missing), without waiting. Returns 0; EWOULDBLOCK when another process holds
// them; or the errno value of what failed, *failedWith then naming it ("itself"
// for the folder, else the lock file's path).
int lockSettingsFolder(const SettingsPaths& paths, bool withLockFile, SettingsFolderLock* lock,
                       std::string* failedWith);

// What the paths are made of; tests pass their own.
struct SettingsEnvironment {
    std::optional<std::string> home;           // $HOME; used unless unset, empty or relative
    std::optional<std::string> passwordHome;   // the password database's home folder, used in its place
    std::optional<std::string> xdgConfigHome;  // $XDG_CONFIG_HOME; ignored unless absolute
    std::string commonFolder = "/etc/tessarel";

    static SettingsEnvironment fromProcess();
};

// Fills out for the instance and creates the user settings folder (mode 0700).
// Returns false with the reason in error when a path cannot be formed, is too
// long or its folder cannot be created. Problems that leave a usable result
// (a relative "UserPath=", an unreadable common file) go to warnings, or to
// standard error when warnings is null: logging is not set up yet at this point.
bool resolveSettingsPaths(int instance, SettingsPaths* out, std::string* error,
                          std::vector<std::string>* warnings = nullptr);
bool resolveSettingsPaths(int instance, const SettingsEnvironment& environment, SettingsPaths* out,
                          std::string* error, std::vector<std::string>* warnings = nullptr);
