// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "core/Utf8Check.h"
#include "params/Blanks.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/ParamIds.h"
#include "platform/ErrorText.h"

namespace {

using TessarelLogger::LevelError;
using TessarelLogger::LevelInfo;
using TessarelLogger::LevelWarning;

constexpr size_t kFileLimit = 16u << 20;  // far above any real settings file

std::string describe(int code) {
    return platform::errorText(code);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Sections and keys are matched together, without regard to case, as hand-edited
// INI files are read everywhere; '\n' never occurs in either.
std::string lookupName(std::string_view section, std::string_view key) {
    std::string name = lowered(section);
    name.append(1, '\n').append(lowered(key));
    return name;
}

// The length of the well-formed UTF-8 character that text starts with above
// the C1 controls (U+0080 to U+009F, 0xC2 0x80 to 0xC2 0x9F), or 0 when it
// starts with none.
size_t printableUtf8Length(std::string_view text) {
    const int length = utf8::utf8SequenceLength(text);
    if (length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)
        return 0;
    return static_cast<size_t>(length);
}

// Text from the file as a log line shows it: every byte that is not part of
// printable text (controls, DEL, broken UTF-8) as \xNN.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c >= 0x20 && c < 0x7F ? 1 : printableUtf8Length(text.substr(i));
        if (length == 0) {
            out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A key that would read back as something else (a comment, a section, another key).
bool isWritableKey(std::string_view key) {
    return key.find('=') == std::string_view::npos && !hasLineBreak(key) && key.find_first_of(";#[") != 0;
}

struct SettingsText {
    std::string text;
    std::vector<std::pair<Param*, std::string>> values;  // what went into the text
};

bool buildSettingsText(const ParamTree& tree, SettingsText* out, std::string* reason)
    REQUIRES(settingsLock(), tree.settingsFileLock) {
    std::string section;
    for (size_t i = 0; i < tree.size(); ++i) {
        Param* param = tree.at(i);
        if (!param || !param->isStored()) continue;
        std::optional<std::string> value = param->getValueText(0);
        if (!value) continue;
        // Each of these would add, end or hide lines in the file.
        if (!isWritableKey(param->keyName) || hasLineBreak(param->groupName)) {
            *reason = "parameter " + std::to_string(param->id) + " has an unusable section or key";
            return false;
        }
        if (hasLineBreak(*value)) {
            *reason = "the value of " + param->keyName + " holds a line break";
            return false;
        }
        if (param->groupName != section) {
            section = param->groupName;
            out->text.append(1, '[').append(section).append("]\n");
        }
        out->text.append(param->keyName).append(1, '=').append(*value).append(1, '\n');
        out->values.emplace_back(param, std::move(*value));
    }
    return true;
}

// The line warnings of one load: the first kReportedLines are written, the rest
// only counted, so that a file of junk cannot flood the log.
class LineReports {
public:
    static constexpr size_t kReportedLines = 100;

    LineReports(TessarelLogger::Logger& log, const std::string& fileName) : log_(log), fileName_(fileName) {}

    template <typename... Args>
    void warn(const char* format, const Args&... args) {
        if (written_ < kReportedLines) {
            ++written_;
            log_.log(LevelWarning, format, args...);
        } else {
            ++held_;
        }
    }
    void finish() {
        if (held_ != 0)
            log_.log(LevelWarning, "Settings file {}: {} more lines with problems were not reported", fileName_,
                     held_);
    }

private:
    TessarelLogger::Logger& log_;
    const std::string& fileName_;
    size_t written_ = 0;
    size_t held_ = 0;
};

struct KnownKey {
    Param* param;
    bool readable;          // stored and loadable; other known keys are passed over
    size_t firstLine = 0;   // where the key was met in this file
};

void applySettingsText(ParamTree& tree, const std::string& text, const std::string& fileName,
                       TessarelLogger::Logger& log, std::vector<int32_t>* applied)
    REQUIRES(settingsLock(), tree.settingsFileLock) {
    std::unordered_map<std::string, KnownKey> byName;
    std::unordered_set<std::string> sections;
    for (size_t i = 0; i < tree.size(); ++i) {
        Param* param = tree.at(i);
        if (!param || param->keyName.empty()) continue;
        const bool readable = param->isStored() && param->loadable.load();
        byName.emplace(lookupName(param->groupName, param->keyName), KnownKey{param, readable});
        sections.insert(lowered(param->groupName));
    }

    LineReports reports(log, fileName);
    std::string section;
    bool sectionUsable = true;  // false after a malformed or unknown section line, which was reported
    size_t lineNumber = 0;
    // Some editors start a UTF-8 file with a byte-order mark; it is no part of line 1.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    size_t start = std::string_view(text).substr(0, 3) == kByteOrderMark ? kByteOrderMark.size() : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        line = withoutBlanksAround(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            sectionUsable = line.size() >= 2 && line.back() == ']';
            if (!sectionUsable) {
                reports.warn("Settings file {} line {}: malformed section line; its keys are ignored", fileName,
                             lineNumber);
                continue;
            }
            const std::string_view name = withoutBlanksAround(line.substr(1, line.size() - 2));
            section = lowered(name);
            if (sections.count(section) == 0) {
                sectionUsable = false;
                reports.warn("Settings file {} line {}: unknown section [{}]; its keys are ignored", fileName,
                             lineNumber, printable(name));
            }
            continue;
        }
        const size_t equals = line.find('=');
        const std::string_view key =
            equals == std::string_view::npos ? std::string_view() : withoutBlanksAround(line.substr(0, equals));
        if (key.empty()) {
            // The text itself is left out: it may be a mangled key or password.
            reports.warn("Settings file {} line {}: malformed line without \"key=value\"; ignored", fileName,
                         lineNumber);
            continue;
        }
        if (!sectionUsable) continue;
        const std::string_view value = withoutBlanksAround(line.substr(equals + 1));
        const auto found = byName.find(lookupName(section, key));
        if (found == byName.end()) {
            reports.warn("Settings file {} line {}: unknown key {}; ignored", fileName, lineNumber, printable(key));
            continue;
        }
        KnownKey& known = found->second;
        if (!known.readable) continue;
        if (known.firstLine != 0) {
            reports.warn("Settings file {} line {}: key {} is repeated; the one on line {} counts", fileName,
                         lineNumber, printable(key), known.firstLine);
            continue;
        }
        known.firstLine = lineNumber;
        Param* param = known.param;
        if (param->setValueText(0, value) == SetResult::Rejected) {
            const auto* text = dynamic_cast<const PString*>(param);
            if (const std::string fault = text ? text->lengthFault(value) : std::string(); !fault.empty())
                reports.warn("Settings file {} line {}: key {}: value of {}; keeping the current value", fileName,
                             lineNumber, printable(key), fault);
            else if (isSecretSetting(param->id))
                reports.warn("Settings file {} line {}: key {}: value rejected; keeping the current value", fileName,
                             lineNumber, printable(key));
            else if (const auto* number = dynamic_cast<const PInt*>(param))
                reports.warn("Settings file {} line {}: key {}: \"{}\" {}; keeping the current value", fileName,
                             lineNumber, printable(key), printable(value), number->valueTextFault(value));
            else
                reports.warn("Settings file {} line {}: key {}: value \"{}\" rejected; keeping the current value",
                             fileName, lineNumber, printable(key), printable(value));
            continue;
        }
        // The text is kept as it stands, but the operator hears what it leads to.
        if (const auto* choice = dynamic_cast<const PEnum*>(param);
            choice && !choice->unmatchedEffect.empty() && choice->isExtraActive())
            reports.warn("Settings file {} line {}: key {}: \"{}\" is none of the listed options; {}", fileName,
                         lineNumber, printable(key), printable(value), choice->unmatchedEffect);
        param->markValueSaved();
        if (applied) applied->push_back(param->id);
    }
    reports.finish();
}

// Takes group and other access away from a settings file or folder: the file
// holds the stream key. A missing path, or one of another type, is passed over;
// one that belongs to another user, or a shared folder (sticky, as /tmp), is
// only reported: changing it would take it from the others it serves.
void keepPrivate(SettingsFileSystem& files, const std::string& path, mode_t type, mode_t allowed, const char* what,
                 TessarelLogger::Logger& log) {
    struct stat st {};
    if (files.status(path, &st) != 0 || (st.st_mode & S_IFMT) != type || (st.st_mode & 077) == 0) return;
    const mode_t mode = st.st_mode & 07777;
    const mode_t tightened = mode & allowed;
    if (st.st_uid != ::geteuid() || (mode & S_ISVTX) != 0) {
        log.log(LevelWarning, "{} {} is open to other users (mode {:04o}) and is not ours to change; it holds the "
                "stream key", what, path, unsigned(mode));
        return;
    }
    if (files.chmod(path, tightened) != 0) {
        const int error = errno;
        log.log(LevelWarning, "{} {} is open to other users (mode {:04o}) and cannot be set to {:04o} ({}); it holds "
                "the stream key", what, path, unsigned(mode), unsigned(tightened), describe(error));
        return;
    }
    log.log(LevelWarning, "{} {} was open to other users (mode {:04o}); set to {:04o}: it holds the stream key", what,
            path, unsigned(mode), unsigned(tightened));
}

// Writes all of text, going on after short writes and interruptions.
bool writeAll(SettingsFileSystem& files, int fd, const std::string& text, int* error) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = files.write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        if (written == 0) {  // no progress and no reason: give up rather than spin
            *error = EIO;
            return false;
        }
        done += size_t(written);
    }
    return true;
}

int fsyncRetrying(SettingsFileSystem& files, int fd) {
    int result;
    do {
        result = files.fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool linkImpossible(int code) {
    return code == EPERM || code == EXDEV || code == EMLINK || code == ENOSYS || code == ENOTSUP ||
           code == EOPNOTSUPP || code == EEXIST;
}

// The replacement itself; runs under the settings-file lock. Returns false with the
// reason on any failure, after taking ".NEW" away again.
bool replaceSettingsFile(SettingsFileSystem& files, const std::string& file, const std::string& text,
                         TessarelLogger::Logger& log, std::string* reason) {
    const std::string fresh = file + ".NEW";
    const std::string backup = file + ".bak";
    auto failed = [&](const std::string& what, int code) {
        *reason = what + ": " + describe(code);
        if (files.unlink(fresh) != 0 && errno != ENOENT) {
            const int error = errno;
            log.log(LevelWarning, "Cannot remove {}: {}", fresh, describe(error));
        }
        return false;
    };
    int code = 0;

    // A left-over ".NEW" could carry someone else's owner or modes; O_CREAT keeps those.
    if (files.unlink(fresh) != 0 && (code = errno) != ENOENT) return failed("cannot remove the old " + fresh, code);
    const int fd = files.open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        code = errno;
        return failed("cannot create " + fresh, code);
    }
    if (!writeAll(files, fd, text, &code)) {
        files.close(fd);
        return failed("cannot write " + fresh, code);
    }
    if (fsyncRetrying(files, fd) != 0) {
        code = errno;
        files.close(fd);
        return failed("cannot flush " + fresh, code);
    }
    // A failed close may mean lost data on some file systems, so it counts too.
    if (files.close(fd) != 0) {
        code = errno;
        return failed("cannot close " + fresh, code);
    }

    // Keep the old file as ".bak" until the new one is in place. A hard link keeps
    // the file itself in place as well; where links are impossible (or a stale
    // ".bak" is in the way) the file is moved, which replaces the stale copy.
    bool linked = false;
    bool moved = false;
    if (files.link(file, backup) == 0) {
        linked = true;
    } else if ((code = errno) != ENOENT) {  // ENOENT: no old file, and any ".bak" is the last copy
        if (!linkImpossible(code)) return failed("cannot keep " + file + " as " + backup, code);
        if (files.rename(file, backup) == 0)
            moved = true;
        else if ((code = errno) != ENOENT)
            return failed("cannot keep " + file + " as " + backup, code);
    }

    if (files.rename(fresh, file) != 0) {
        code = errno;
        if (moved && files.rename(backup, file) != 0) {
            const int error = errno;
            log.log(LevelError, "Cannot move {} back to {} ({}); the previous settings stay in {}", backup, file,
                    describe(error), backup);
        }
        if (linked && files.unlink(backup) != 0 && errno != ENOENT) {
            const int error = errno;
            log.log(LevelWarning, "Cannot remove {}: {}", backup, describe(error));
        }
        return failed("cannot rename " + fresh + " to " + file, code);
    }
    // Until the folder is flushed the rename may not survive a crash; keep ".bak".
    const std::string folder = parentFolder(file);
    if (files.fsyncFolder(folder) != 0) {
        code = errno;
        *reason = "cannot flush the folder " + folder + ": " + describe(code);
        return false;
    }
    if (files.unlink(backup) != 0 && (code = errno) != ENOENT)
        log.log(LevelWarning, "Settings saved, but {} cannot be removed: {}", backup, describe(code));
    return true;
}

// Why a settings file could not be read, as the log says it.
std::string unusableReason(int code) {
    switch (code) {
        case ELOOP: return "it is a symbolic link, which is not followed";
        case EISDIR: return "it is a folder";
        case EINVAL: return "it is not a regular file";
        case EFBIG: return "it is larger than 16 MB";
        default: return describe(code);
    }
}

// Moves a settings file that could not be read to a free name beside it that
// says why, never over another file. Returns false with the errno value when
// it cannot be moved.
bool setAside(SettingsFileSystem& files, const std::string& path, int readError, std::string* aside, int* error) {
    const char* why = readError == ELOOP                         ? ".link"
                      : readError == EISDIR || readError == EINVAL ? ".not-a-file"
                      : readError == EFBIG                         ? ".too-large"
                                                                   : ".unreadable";
    constexpr int kNames = 100;
    for (int i = 1; i <= kNames; ++i) {
        *aside = path + why + (i == 1 ? std::string() : "-" + std::to_string(i));
        if (files.renameNoReplace(path, *aside) == 0) return true;
        if (errno != EEXIST) break;
    }
    *error = errno;
    return false;
}

}  // namespace

bool isSecretSetting(int32_t id) noexcept {
    return id == param_id::kActiveHash || id == param_id::kNewPassword || id == param_id::kNewHash;
}

bool loadSettings(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                  SettingsFileSystem& files) {
    return loadSettings(tree, paths, config, nullptr, files);
}

bool loadSettings(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                  std::vector<int32_t>* appliedIds, SettingsFileSystem& files) {
    TessarelLogger::Logger& log = config.logger();
    // Never touch the file without the mutex: a save may be replacing it.
    while (!tree.settingsFileLock.lockWithin(tree.settingsFileLockTimeout))
        log.log(LevelError, "Settings are still locked after {} ms; waiting on to load {}",
                tree.settingsFileLockTimeout.count(), paths.userFile);
    BoundedLockHold lock(tree.settingsFileLock, std::adopt_lock);

    const std::string backup = paths.userFile + ".bak";
    const std::string folder = parentFolder(paths.userFile);
    keepPrivate(files, folder, S_IFDIR, 0700, "Settings folder", log);
    keepPrivate(files, paths.userFile, S_IFREG, 0600, "Settings file", log);
    keepPrivate(files, backup, S_IFREG, 0600, "Settings file", log);
    std::string text;
    const int error = files.readFile(paths.userFile, &text, kFileLimit);
    int backupError = 0;
    if (error != 0) {
        text.clear();
        backupError = files.readFile(backup, &text, kFileLimit);
    }
    const std::string source = error == 0 ? paths.userFile : backupError == 0 ? backup : std::string();

    // A file that exists and cannot be read is set aside, never written over:
    // the next save would replace the file and remove the backup. The report
    // names files beside the first by their names alone, to fit the error list.
    const auto name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    const std::string runningOn = source.empty()  ? std::string("the defaults")
                                  : error == 0    ? name(source)
                                                  : "the backup " + name(source);
    bool changesKept = true;
    std::string report;
    for (const auto& [path, code] : {std::pair(paths.userFile, error), std::pair(backup, backupError)}) {
        if (code == 0 || code == ENOENT) continue;
        if (!report.empty()) report += "; ";
        report += (report.empty() ? "Cannot read settings file " + path : "cannot read " + name(path)) + " (" +
                  unusableReason(code) + "); ";
        std::string aside;
        int moveError = 0;
        if (setAside(files, path, code, &aside, &moveError)) {
            report += "moved beside it as " + name(aside);
        } else {
            report += "it cannot be moved aside (" + describe(moveError) + ") and stays as it is";
            changesKept = false;
        }
    }
    if (!report.empty()) {
        report += "; running on " + runningOn;
        report += changesKept ? "; changes are saved to " + name(paths.userFile) : "; changes are not kept";
        log.log(LevelError, "{}", report);
        config.statusRing().post(StatusError, "{}", report);
    } else if (error == ENOENT && backupError == 0) {
        log.log(LevelWarning, "Settings file {} is missing; loading the backup {}", paths.userFile, backup);
    } else if (error == ENOENT) {
        log.log(LevelInfo, "No settings file {}; keeping the defaults", paths.userFile);
    }
    // A folder that cannot be written (a read-only disk): the file serves, saves cannot.
    if (changesKept && ::access(folder.c_str(), W_OK | X_OK) != 0) {
        const int code = errno;
        changesKept = false;
        const std::string line = "Cannot write to the settings folder " + folder + " (" + describe(code) +
                                 "); running on " + runningOn + "; changes are not kept";
        log.log(LevelError, "{}", line);
        config.statusRing().post(StatusError, "{}", line);
    }
    if (source.empty()) return changesKept;
    try {
        applySettingsText(tree, text, source, log, appliedIds);
    } catch (const std::exception& e) {
        log.log(LevelError, "Settings file {}: {}; the rest of the file is not applied", source, e.what());
    }
    return changesKept;
}

bool saveSettingsFile(ParamTree& tree, const SettingsPaths& paths, TessarelInstanceConfig& config,
                      SettingsFileSystem& files) {
    TessarelLogger::Logger& log = config.logger();
    std::string reason;
    bool saved = false;
    {
        if (!tree.settingsFileLock.lockWithin(tree.settingsFileLockTimeout)) {
            reason = "the settings stayed locked for " + std::to_string(tree.settingsFileLockTimeout.count()) + " ms";
        } else {
            BoundedLockHold lock(tree.settingsFileLock, std::adopt_lock);
            try {
                SettingsText content;
                if (buildSettingsText(tree, &content, &reason) &&
                    replaceSettingsFile(files, paths.userFile, content.text, log, &reason)) {
                    saved = true;
                    // A value set while the file was written is not in it: leave it unsaved.
                    for (auto& [param, value] : content.values)
                        if (param->getValueText(0) == value) param->markValueSaved();
                }
            } catch (const std::exception& e) {
                reason = e.what();
            }
        }
    }
    if (!saved) {
        log.log(LevelError, "Failed to save settings to {}: {}", paths.userFile, reason);
        config.statusRing().post(StatusError, "Failed to save settings: {}", reason);
    }
    return saved;
}
