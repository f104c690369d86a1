// SPDX-License-Identifier: GPL-3.0-or-later
// Layout elements: group headings, titled rules and breaks. They hold no value.
#pragma once

#include <string>

#include "params/Param.h"

// A group heading; level 0 is the root group, one more per step of nesting.
class PSubLevel : public Param {
public:
    PSubLevel(Application* owner, int32_t id, const char* label, int level);
    const int level;
};

// A titled rule across the given number of columns.
class PHr : public Param {
public:
    PHr(Application* owner, int32_t id, const char* label, int columns);
    // "label|", or null for a rule without a label.
    const char* getDisplayText(int client, int t) override;
    const int columns;

private:
    std::string title_;
};

// A break in the layout; it has no id.
class PBr : public Param {
public:
    PBr(Application* owner, int columns);
    const char* getDisplayText(int client, int t) override;  // ""
    const int columns;
};
