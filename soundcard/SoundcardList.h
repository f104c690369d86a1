// SPDX-License-Identifier: GPL-3.0-or-later
// Which PortAudio devices are offered as sound cards, their labels and order,
// and the default input device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "params/EnumOption.h"
#include "soundcard/PortaudioWrapper.h"

class TessarelInstanceConfig;

struct SoundcardEntry {
    int deviceIndex = -1;
    std::string label;
    std::string shortLabel;  // "{name} ({host API})", stored in the settings file
    bool operator==(const SoundcardEntry&) const = default;
};

class SoundcardList {
public:
    SoundcardList(TessarelInstanceConfig* config, PortaudioWrapper& wrapper) : config_(config), wrapper_(wrapper) {}

    bool hasModernHostApis();
    // direction 1 input, 0 output, other either. The exclusive flags are only
    // ever cleared, when a WASAPI exclusive-mode probe fails.
    bool checkDevice(int direction, int index, bool& exclusiveInput, bool& exclusiveOutput,
                     std::optional<SoundcardDeviceInfo> device, std::optional<SoundcardHostApiInfo> hostApi,
                     bool skipLegacy);
    std::vector<SoundcardEntry> buildDeviceList(int direction);
    int findInputDevice();

private:
    TessarelInstanceConfig* config_;
    PortaudioWrapper& wrapper_;
};

// Orders the first count options by a key made from their labels; returns the
// number of passes made.
int sortSoundcardOptions(EnumOption* options, int count);
