// SPDX-License-Identifier: GPL-3.0-or-later
// The two pages of the frames interface: the menu of the parameter groups
// ("/left/") and the settings page of one group ("/right/"). The caller holds
// the server lock for the whole page and hands over what the pages share.
#pragma once

#include <atomic>
#include <cstdint>

#include "params/SettingsLock.h"
#include "web/content/frames/FramesState.h"
#include "web/content/frames/PageOut.h"

class ParamTree;

namespace web::frames {

struct FramesContext {
    PageOut& out;
    ParamTree* tree;                       // null: the page writes nothing
    FramesState& state;
    int menuElementId;                     // the group the frames show
    const std::atomic<uint8_t>* stop;      // set: the page ends where it stands
};

// `session` below 0 gets the whole 409 reply and nothing else; otherwise the
// caller has sent the 200 header and opened a session for 0.
void writeSettingsPage(FramesContext& context, int width, int session) REQUIRES(settingsLock());
void writeMenuPage(FramesContext& context, int session) REQUIRES(settingsLock());

// The column width for a window width and the page's column units: 224 for no
// width, else computed without overflow and capped at 400.
int columnWidthFor(int width, int widthProcent, int widthPixels) noexcept;

}  // namespace web::frames
