// SPDX-License-Identifier: GPL-3.0-or-later
// seed-settings [options]
// Writes the settings file of instance 0 (under $XDG_CONFIG_HOME or ~/.config)
// with the parameter model's own writer, so that every key is the program's.
// An existing file is read first; the options then change single values, each
// checked as the program checks it when it loads the file. A file that cannot
// be read, a value the program would refuse, or a program running on the
// folder (it holds the folder's lock) leaves everything as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "params/DestinationRows.h"
#include "params/PEnum.h"
#include "params/ParamBuilder.h"
#include "params/ParamIds.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "params/SettingsPaths.h"
#include "transport/StreamProtector.h"
#include "web/server/IpWhitelist.h"

namespace {

const char kUsage[] =
    "usage: seed-settings [--device NAME] [--host HOST] [--port PORT] [--destination on|off]\n"
    "                     [--protection on|off] [--key HEX32] [--format 0-3] [--bitrate KBITS]\n"
    "                     [--k N] [--m N] [--set ID=TEXT]... [--if-missing]\n"
    "Writes the settings file of instance 0; the destination options are those of destination 0.\n"
    "--key - reads the key from standard input, so that it does not show in the process list.\n"
    "--if-missing leaves an existing settings file (or its backup) alone.\n";

constexpr size_t kReadLimit = 16u << 20;  // as the program reads it

using namespace param_id;

std::string onOff(const std::string& text) {
    if (text == "on") return "1";
    if (text == "off") return "0";
    return text;
}

// One line of standard input without its line end and surrounding blanks; false
// when there is none or it is blank (a key is cleared with --key "", not by accident).
bool readKeyFromInput(std::string* key) {
    if (!std::getline(std::cin, *key) && key->empty()) return false;
    const size_t first = key->find_first_not_of(" \t\r");
    if (first == std::string::npos) return false;
    *key = key->substr(first, key->find_last_not_of(" \t\r") - first + 1);
    return true;
}

// The program's own checks, which it finds in its settings file at the start:
// the allow-list's syntax, a destination host's bytes. The last refusal's reason
// is kept for the tool's line.
ParamBuilderContext checkingContext(std::string* fault) {
    ParamBuilderContext context;
    context.checkAllowedAddresses = [fault](std::string_view text) {
        return *fault = web::whitelistTextFault(text);
    };
    context.checkDestinationHost = [fault](int, std::string_view text) { return *fault = destinationHostFault(text); };
    return context;
}

// Why the parameter would not keep the text (empty when no reason is known);
// none when it keeps it.
std::optional<std::string> refusal(Param& param, const std::string& text, std::string* fault) {
    // The active key is only ever set by the key buttons, which take 32
    // hexadecimal digits; the engine refuses any other text at the start.
    if (param.id == kActiveHash && !text.empty() && !StreamProtector::isKeyText(text))
        return "a key is 32 hexadecimal digits";
    fault->clear();
    // Reading the value back catches texts the parameter would not keep.
    // A choice other than the device must name one of its options.
    const auto* choice = dynamic_cast<const PEnum*>(&param);
    const bool refused = param.setValueText(0, text) == SetResult::Rejected;
    if (!refused && param.getValueText(0) == text && !(choice && param.id != kInputDevice && choice->isExtraActive()))
        return std::nullopt;
    if (!fault->empty()) return *fault;
    if (const auto* number = dynamic_cast<const PInt*>(&param); number && refused)
        return number->valueTextFault(text);
    if (const auto* string = dynamic_cast<const PString*>(&param)) return string->lengthFault(text);
    return std::string();
}

// 0, or the tool's exit status when the parameter does not take the text.
int setValue(ParamTree& tree, int id, const std::string& text, std::string* fault) {
    Param* param = tree.getParam(id);
    if (!param || !param->isStored()) {
        std::fprintf(stderr, "seed-settings: parameter %d is not a stored setting\n", id);
        return 2;
    }
    const std::optional<std::string> why = refusal(*param, text, fault);
    if (why) {
        std::fprintf(stderr, "seed-settings: parameter %d does not take \"%s\"%s%s; nothing written\n", id,
                     isSecretSetting(id) ? "(secret)" : text.c_str(), why->empty() ? "" : ": ", why->c_str());
        return 1;
    }
    return 0;
}

// Warnings and errors of the model, as the tool's own messages.
class StandardErrorSink final : public TessarelLogger::LogSink {
public:
    void write(const TessarelLogger::LogRecord& record, std::string_view) override {
        if (record.level < TessarelLogger::LevelWarning || record.level > TessarelLogger::LevelCritical) return;
        std::fprintf(stderr, "seed-settings: %s", record.text);
    }
};

// The file and its backup must be readable where they exist: a file written over
// one that was never read would lose every setting in it.
bool existingFilesReadable(const std::string& file) {
    SettingsFileSystem& files = systemSettingsFileSystem();
    for (const std::string& path : {file, file + ".bak"}) {
        std::string text;
        const int error = files.readFile(path, &text, kReadLimit);
        if (error == 0 && path == file) return true;  // the backup is not read then
        if (error != 0 && error != ENOENT) {
            std::fprintf(stderr, "seed-settings: cannot read %s (%s); nothing written\n", path.c_str(),
                         std::strerror(error));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, int> named[] = {
        {"--device", kInputDevice},        {"--host", kDestinationHost},        {"--port", kDestinationPort},
        {"--destination", kDestinationOn}, {"--protection", kPasswordProtect},  {"--key", kActiveHash},
        {"--format", kStreamVersion},      {"--bitrate", kBitrate},             {"--k", kErrorCorrectionSize},
        {"--m", kErrorCorrectionOverhead}};
    std::vector<std::pair<int, std::string>> values;
    bool ifMissing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--if-missing") {
            ifMissing = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "seed-settings: %s needs a value\n%s", option.c_str(), kUsage);
            return 2;
        }
        std::string value = argv[++i];
        if (option == "--key" && value == "-" && !readKeyFromInput(&value)) {
            std::fprintf(stderr, "seed-settings: --key -: no key on standard input\n");
            return 2;
        }
        bool known = false;
        for (const auto& [name, id] : named) {
            if (option == name) {
                values.emplace_back(id, id == kDestinationOn || id == kPasswordProtect ? onOff(value) : value);
                known = true;
            }
        }
        if (!known && option == "--set") {
            const size_t equals = value.find('=');
            char* end = nullptr;
            const long id = equals == std::string::npos ? -1 : std::strtol(value.c_str(), &end, 10);
            if (id < 0 || end != value.c_str() + equals) {
                std::fprintf(stderr, "seed-settings: --set takes ID=TEXT, not \"%s\"\n", value.c_str());
                return 2;
            }
            values.emplace_back(int(id), value.substr(equals + 1));
            known = true;
        }
        if (!known) {
            std::fprintf(stderr, "seed-settings: unknown option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }

    SettingsPaths paths;
    std::string error;
    if (!resolveSettingsPaths(0, &paths, &error)) {
        std::fprintf(stderr, "seed-settings: %s\n", error.c_str());
        return 1;
    }
    struct stat existing{};
    if (ifMissing && (stat(paths.userFile.c_str(), &existing) == 0 ||
                      stat((paths.userFile + ".bak").c_str(), &existing) == 0))
        return 0;
    // A running program owns the folder's files and writes the settings file at
    // its stop: a file written now would be lost. Held to the end, so that no
    // program starts on a file half seeded. Every program takes the folder's own
    // lock first, so the tool needs no lock file.
    SettingsFolderLock folderLock;
    std::string failedWith;
    if (const int code = lockSettingsFolder(paths, false, &folderLock, &failedWith); code != 0) {
        const std::string folder = parentFolder(paths.userFile);
        if (code == EWOULDBLOCK)
            std::fprintf(stderr,
                         "seed-settings: Tessarel is running with settings folder %s; stop it first; nothing "
                         "written\n",
                         folder.c_str());
        else
            std::fprintf(stderr, "seed-settings: cannot lock the settings folder %s with %s (%s); nothing written\n",
                         folder.c_str(), failedWith.c_str(), std::strerror(code));
        return 1;
    }
    if (!existingFilesReadable(paths.userFile)) return 1;
    TessarelInstanceConfig config(0);
    // What the load has to say (lines it passes over, values it refuses) is shown.
    config.logger().addSink(std::make_unique<StandardErrorSink>());
    config.logger().setEnabled(true);
    std::string fault;
    Application application;
    ParamTree tree(&application);
    buildParameters(tree, checkingContext(&fault));
    // The tool sees no sound cards, so every device name is unlisted here.
    if (auto* device = dynamic_cast<PEnum*>(tree.getParam(kInputDevice))) device->unmatchedEffect.clear();
    // Every value is tried on a tree of its own first, so that a refused one
    // stops the tool before the load touches the file.
    {
        Application scratchApplication;
        ParamTree scratch(&scratchApplication);
        buildParameters(scratch, checkingContext(&fault));
        for (const auto& [id, text] : values)
            if (const int status = setValue(scratch, id, text, &fault)) return status;
    }
    std::vector<int32_t> loaded;
    loadSettings(tree, paths, config, &loaded);
    // This tool sees no sound cards: without a device named here or in the file,
    // the file names none, so that the program takes the default input device.
    bool deviceGiven = std::find(loaded.begin(), loaded.end(), kInputDevice) != loaded.end();
    for (const auto& value : values) deviceGiven |= value.first == kInputDevice;
    if (!deviceGiven) tree.getParam(kInputDevice)->stored.store(0);
    for (const auto& [id, text] : values)
        if (const int status = setValue(tree, id, text, &fault)) return status;

    const mode_t previous = umask(077);
    const bool saved = saveSettingsFile(tree, paths, config);
    umask(previous);
    if (!saved) {
        std::fprintf(stderr, "seed-settings: cannot write %s\n", paths.userFile.c_str());
        return 1;
    }
    std::printf("%s\n", paths.userFile.c_str());
    return 0;
}
