// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PLayout.h"

#include <cstdio>
#include <cstring>

// Gives the layout elements a display text for template 0 only; another index or an invalid client
// yields null. Texts are written to the client's scratch buffer, which later calls reuse.
PSubLevel::PSubLevel(Application* owner, int32_t paramId, const char* label, int headingLevel)
    : Param(owner, paramId, TypeSubLevel), level(headingLevel) {
    templates.add(label, ConversionKind::None, paramId);
}

PHr::PHr(Application* owner, int32_t paramId, const char* label, int columnCount)
    : Param(owner, paramId, TypeHr), columns(columnCount), title_(label ? label : "") {
    // The label passes the template check with no conversion allowed: "50%" throws, "50%%" is
    // taken.
    if (!title_.empty()) templates.add(title_.c_str(), ConversionKind::None, paramId);
}

const char* PHr::getDisplayText(int client, int t) {
    if (title_.empty() || t != 0 || !validClient(client)) return nullptr;
    char* out = scratch(client);
    std::snprintf(out, kScratchSize, "%s|", title_.c_str());
    return out;
}

PBr::PBr(Application* owner, int columnCount) : Param(owner, kNoId, TypeBr), columns(columnCount) {}

const char* PBr::getDisplayText(int client, int t) {
    if (t != 0 || !validClient(client)) return nullptr;
    char* out = scratch(client);
    out[0] = '\0';
    return out;
}
