// SPDX-License-Identifier: GPL-3.0-or-later
// What the frames pages share on the server between requests and while one page
// is written: the column geometry, the two text buffers and the layout flags.
// One copy per server, used only under the server lock.
#pragma once

#include <cstddef>

namespace web::frames {

struct FramesState {
    static constexpr std::size_t kWidgetTextSize = 32769;  // at most 32767 characters
    static constexpr std::size_t kBoxTextSize = 8193;      // at most 8192 characters
    static constexpr int kDefaultColumnWidth = 224;

    int columnWidth = 0;  // pixels; below 1 the style sheet makes it 224
    int boxHeight = 80;
    int boxMargin = 2;
    char widgetText[kWidgetTextSize] = {};
    char boxText[kBoxTextSize] = {};
    bool columnOpen = false;
    bool sectionOpen = false;
    bool filterOpen = false;
};

}  // namespace web::frames
