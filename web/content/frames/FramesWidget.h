// SPDX-License-Identifier: GPL-3.0-or-later
// One parameter on a frames settings page: a script element whose
// document.write joins the box call, the widget call of the parameter's type
// and BoxOut(). Every outside text in it is escaped.
#pragma once

#include <string>

#include "params/SettingsLock.h"
#include "web/content/frames/FramesState.h"
#include "web/content/frames/PageOut.h"

class Param;

namespace web::frames {

// A parameter of type code 54 (a link, or a file upload to the link's address).
class FramesLink {
public:
    static constexpr int kTypeCode = 54;
    static constexpr std::size_t kUrlChars = 127;
    virtual ~FramesLink() = default;
    virtual std::string linkUrl() const = 0;  // cut to 127 characters when written
    virtual bool linkUpload() const = 0;
};

// `entry` is the parameter itself or the alias entry the page reached it by;
// it gives the box size when that is 0 or more. Writes nothing for the
// enumerations 10371-10373 and 10375-10377.
void writeFramesWidget(PageOut& out, FramesState& state, Param& param, const Param& entry) REQUIRES(settingsLock());

}  // namespace web::frames
