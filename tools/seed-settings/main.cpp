// SPDX-License-Identifier: GPL-3.0-or-later
// seed-settings [options]
// Writes the settings file of instance 0 (under $XDG_CONFIG_HOME or ~/.config)
// with the parameter model's own writer, so that every key is the program's.
// An existing file is read first; the options then change single values.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/InstanceConfig.h"
#include "params/PEnum.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "params/SettingsFile.h"
#include "params/SettingsPaths.h"

namespace {

const char kUsage[] =
    "usage: seed-settings [--device NAME] [--host HOST] [--port PORT] [--destination on|off]\n"
    "                     [--protection on|off] [--key HEX32] [--format 0-3] [--bitrate KBITS]\n"
    "                     [--k N] [--m N] [--set ID=TEXT]... [--if-missing]\n"
    "Writes the settings file of instance 0; the destination options are those of destination 0.\n"
    "--if-missing leaves an existing settings file (or its backup) alone.\n";

constexpr int kDevice = 9051;
constexpr int kDestinationOn = 4217;
constexpr int kDestinationHost = 4317;
constexpr int kDestinationPort = 4417;
constexpr int kProtection = 5349;
constexpr int kKey = 5350;
constexpr int kFormat = 6637;
constexpr int kBitRate = 6682;
constexpr int kGroupSize = 4588;
constexpr int kRedundancy = 4589;

std::string onOff(const std::string& text) {
    if (text == "on") return "1";
    if (text == "off") return "0";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::pair<const char*, int> named[] = {
        {"--device", kDevice},   {"--host", kDestinationHost}, {"--port", kDestinationPort},
        {"--destination", kDestinationOn}, {"--protection", kProtection}, {"--key", kKey},
        {"--format", kFormat},   {"--bitrate", kBitRate},    {"--k", kGroupSize},
        {"--m", kRedundancy}};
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
        const std::string value = argv[++i];
        bool known = false;
        for (const auto& [name, id] : named) {
            if (option == name) {
                values.emplace_back(id, id == kDestinationOn || id == kProtection ? onOff(value) : value);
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
    TessarelInstanceConfig config(0);
    Application application;
    ParamTree tree(&application);
    buildParameters(tree, ParamBuilderContext{});
    std::vector<int32_t> loaded;
    loadSettings(tree, paths, config, &loaded);
    // This tool sees no sound cards: without a device named here or in the file,
    // the file names none, so that the program takes the default input device.
    bool deviceGiven = std::find(loaded.begin(), loaded.end(), kDevice) != loaded.end();
    for (const auto& value : values) deviceGiven |= value.first == kDevice;
    if (!deviceGiven) tree.getParam(kDevice)->stored.store(0);

    for (const auto& [id, text] : values) {
        Param* param = tree.getParam(id);
        if (!param || !param->isStored()) {
            std::fprintf(stderr, "seed-settings: parameter %d is not a stored setting\n", id);
            return 2;
        }
        // Reading the value back catches texts the parameter would not keep.
        // A choice other than the device must name one of its options.
        const auto* choice = dynamic_cast<const PEnum*>(param);
        if (param->setValueText(0, text) == SetResult::Rejected || param->getValueText(0) != text ||
            (choice && id != kDevice && choice->isExtraActive())) {
            std::fprintf(stderr, "seed-settings: parameter %d does not take \"%s\"\n", id,
                         isSecretSetting(id) ? "(secret)" : text.c_str());
            return 2;
        }
    }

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
