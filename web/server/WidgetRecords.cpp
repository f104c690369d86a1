// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WidgetRecords.h"

namespace web {

// The controls' records are not written yet.
void writeWidgetRecord(Param&, const UpdateEntry&, RecordOutput&, UpdateServices&) {}

}  // namespace web
