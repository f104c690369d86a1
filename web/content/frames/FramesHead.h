// SPDX-License-Identifier: GPL-3.0-or-later
// The head of a frames settings page: the style sheet sized by the column
// width and the widget library with the page's session.
#pragma once

#include "web/content/frames/FramesState.h"
#include "web/content/frames/PageOut.h"

namespace web::frames {

// Makes a column width below 1 the default, sets the box height and margin.
void writeSkinCss(PageOut& out, FramesState& state);
// Reads the geometry the style sheet of the same page has just set.
void writeWidgetLibrary(PageOut& out, const FramesState& state, int widthProcent, int widthPixels, int session);

}  // namespace web::frames
