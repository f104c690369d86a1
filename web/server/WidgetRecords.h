// SPDX-License-Identifier: GPL-3.0-or-later
// The records of the controls: what each parameter type writes for one entry
// of a widget-update request, and how it takes the entry's value.
// Written by a request worker under the server lock and the settings lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/content/WidgetRecord.h"

class Param;

namespace web {

// Writes the record of one entry, or nothing, by the parameter's type code;
// a type that takes values takes the entry's value first. The caller writes
// the terminator when the position moved. Codes 19-24 go to the services'
// display writer; codes without a record write nothing.
void writeWidgetRecord(Param& param, const UpdateEntry& entry, RecordOutput& out, UpdateServices& services)
    REQUIRES(settingsLock());

// Packs text into (length + 1) / 2 words from out on, two bytes a word, the
// earlier byte high; an odd length ends with a low byte of 0. Returns the
// number of words written.
std::size_t packTextWords(std::string_view text, uint16_t* out) noexcept;

}  // namespace web
