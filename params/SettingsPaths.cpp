// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "params/SettingsFileSystem.h"
#include "platform/ErrorText.h"
#include "platform/Paths.h"

namespace {

// Works out an instance's settings and log paths, creates the settings folder and locks it. The
// folder comes from the common file's redirect if that is usable, else from XDG_CONFIG_HOME, else
// from .config in the home folder. Problems that a fallback can cover are collected as notes and
// delivered when resolveSettingsPaths returns; a fatal one ends the call through its fail helper.
// lockSettingsFolder derives the folder from userFile, so the paths must be resolved before it is
// called.
constexpr size_t kCommonFileLimit = 1 << 20;
constexpr std::string_view kUserPathKey = "UserPath=";

// Keeps an unset variable (nullopt) apart from an empty one, and copies the text because a later
// change to the environment may invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> passwordDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no size, and 16384 bytes are used then.
    std::string buffer(size > 0 ? size_t(size) : 16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry gives return value 0 with a null result, so both are tested; an
    // empty home folder counts as none.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir ||
        !*result->pw_dir)
        return std::nullopt;
    // pw_dir points into buffer, so it is copied before the buffer goes.
    return std::string(result->pw_dir);
}

// Turns "/home/a//" into "/home/a" but leaves the root "/" as it is, since an empty text would no
// longer be absolute.
std::string withoutClosingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // The root already ends in a slash; adding another would give "//name".
    return folder == "/" ? folder + name : folder + "/" + name;
}

// Counts bytes, without a terminating null: 512 fits and 513 does not.
bool fits(const std::string& path) {
    return path.size() <= SettingsPaths::kMaxPathChars;
}

std::string tooLong(const char* what, const std::string& path) {
    return std::string("the ") + what + " path has " + std::to_string(path.size()) + " characters, more than " +
           std::to_string(SettingsPaths::kMaxPathChars) + ": " + path;
}

// The folder named by the first "UserPath=" line of the common file, if usable.
std::optional<std::string> readUserPath(const std::string& commonFile, std::vector<std::string>& notes) {
    std::string text;
    const int error = systemSettingsFileSystem().readFile(commonFile, &text, kCommonFileLimit);
    // A missing common file is the normal case without a redirect, so it leaves no note.
    if (error == ENOENT) return std::nullopt;
    if (error != 0) {
        notes.push_back("Cannot read the common settings file " + commonFile + ": " + platform::errorText(error) +
                        "; its UserPath is not used");
        return std::nullopt;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // For a last line without a newline this goes one past the size, which ends the loop.
        start = end + 1;
        // Files with CR LF line ends would otherwise give a folder name ending in a carriage
        // return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The key must stand at the very start of the line in this exact spelling; a line with
        // leading spaces is passed over.
        if (line.substr(0, kUserPathKey.size()) != kUserPathKey) continue;
        const std::string folder(line.substr(kUserPathKey.size()));
        if (folder.empty() || folder.front() != '/') {
            notes.push_back("Common settings file " + commonFile + ": UserPath \"" + folder +
                            "\" is not an absolute path; ignored");
            // The first matching line decides: after a relative or empty value, later UserPath
            // lines are not tried.
            return std::nullopt;
        }
        return withoutClosingSlashes(folder);
    }
    return std::nullopt;
}

}  // namespace

SettingsEnvironment SettingsEnvironment::fromProcess() {
    SettingsEnvironment environment;
    environment.home = environmentValue("HOME");
    environment.passwordHome = passwordDatabaseHome();
    environment.xdgConfigHome = environmentValue("XDG_CONFIG_HOME");
    return environment;
}

bool resolveSettingsPaths(int instance, SettingsPaths* out, std::string* error, std::vector<std::string>* warnings) {
    return resolveSettingsPaths(instance, SettingsEnvironment::fromProcess(), out, error, warnings);
}

std::string parentFolder(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

int lockSettingsFolder(const SettingsPaths& paths, bool withLockFile, SettingsFolderLock* lock,
                       std::string* failedWith) {
    const std::string folder = parentFolder(paths.userFile);
    // The folder itself carries the lock, so a folder that cannot be written has
    // it too; the lock file stays for instances that look for it.
    const std::string lockFile = folder + "/" + paths.baseName + ".lock";
    // The folder comes first. If the lock file then fails, the folder's lock stays held in *lock
    // until the caller lets that object go.
    for (const bool onFolder : {true, false}) {
        if (!onFolder && !withLockFile) break;
        const int code = onFolder ? lock->folder.acquireFolder(folder) : lock->file.acquire(lockFile);
        if (code != 0) {
            *failedWith = onFolder ? "itself" : lockFile;
            return code;
        }
    }
    return 0;
}

bool resolveSettingsPaths(int instance, const SettingsEnvironment& environment, SettingsPaths* out,
                          std::string* error, std::vector<std::string>* warnings) {
    std::vector<std::string> notes;
    // Warnings are delivered however the call ends.
    struct Delivery {
        // A reference, so that notes added after this point are delivered too. The object is
        // declared after notes and therefore destroyed before it, while the texts still exist.
        std::vector<std::string>& notes;
        std::vector<std::string>* warnings;
        ~Delivery() {
            for (auto& note : notes) {
                if (warnings)
                    warnings->push_back(std::move(note));
                else
                    std::fprintf(stderr, "%s\n", note.c_str());
            }
        }
    } delivery{notes, warnings};
    // Returns false so that a caller can report and leave in one statement; error may be null.
    auto fail = [error](std::string reason) {
        if (error) *error = std::move(reason);
        return false;
    };

    if (!out) return fail("no place for the settings paths");
    if (instance < 0) return fail("invalid instance number " + std::to_string(instance));

    // Built in a local object, so a failed call leaves *out unchanged.
    SettingsPaths paths;
    paths.baseName = instance == 0 ? "tessarel" : "tessarel-" + std::to_string(instance);
    paths.commonFile = joinPath(withoutClosingSlashes(environment.commonFolder), "tessarel.ini");
    if (!fits(paths.commonFile)) return fail(tooLong("common settings file", paths.commonFile));

    std::string folder;
    if (auto redirected = readUserPath(paths.commonFile, notes)) {
        // The redirect names the settings folder itself; no "tessarel" is added below it, unlike
        // the other two choices.
        folder = *redirected;
    } else {
        std::string base;
        // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and ignored.
        if (environment.xdgConfigHome && !environment.xdgConfigHome->empty() &&
            environment.xdgConfigHome->front() == '/') {
            base = withoutClosingSlashes(*environment.xdgConfigHome);
        } else {
            std::optional<std::string> home;
            // An empty HOME is treated as unset, without a note; a relative one is noted before
            // the password database takes over.
            if (environment.home && !environment.home->empty()) {
                if (environment.home->front() == '/')
                    home = environment.home;
                else
                    notes.push_back("HOME \"" + *environment.home +
                                    "\" is not an absolute path; using the password database's home folder");
            }
            if (!home) home = environment.passwordHome;
            if (home && home->empty()) home.reset();
            if (!home) return fail("no home folder: HOME is not set and the password database has no entry");
            // HOME was already checked, so only a password database entry can fail here.
            if (home->front() != '/') return fail("the home folder \"" + *home + "\" is not an absolute path");
            base = joinPath(withoutClosingSlashes(*home), ".config");
        }
        folder = joinPath(base, "tessarel");
    }

    // For instance 2 and HOME "/home/a", with no redirect or XDG_CONFIG_HOME, this gives
    // "/home/a/.config/tessarel/tessarel-2.ini", and the log folder becomes the same path ending
    // in "tessarel-2.log".
    paths.userFile = joinPath(folder, paths.baseName + ".ini");
    if (!fits(paths.userFile)) return fail(tooLong("user settings file", paths.userFile));
    paths.logFolder = paths.userFile;
    if (paths.logFolder.size() > 2) paths.logFolder.replace(paths.logFolder.size() - 3, 3, "log");
    if (!fits(paths.logFolder)) return fail(tooLong("log folder", paths.logFolder));

    // Comes after all length checks, so a refused path leaves no new folder behind.
    if (!platform::makePrivateFolders(folder)) {
        // Read at once, since building the message may change errno.
        const int code = errno;
        return fail("cannot create the settings folder " + folder + ": " + platform::errorText(code));
    }
    *out = std::move(paths);
    return true;
}
