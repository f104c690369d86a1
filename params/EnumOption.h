// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

// One choice of an enumerated parameter: the value the program uses, the text
// stored in the settings file and the label shown to the user.
struct EnumOption {
    int32_t value = 0;
    std::string text;
    std::string label;
};
