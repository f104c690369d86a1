// SPDX-License-Identifier: GPL-3.0-or-later
// The "+" and "-" buttons of the destination rows: insert an empty row or delete
// one, moving the rows below, and keep the count of active outputs in 0..100.
#pragma once

#include "params/ParamIds.h"
#include "params/ParamTree.h"

// The rows' ids are in params/ParamIds.h.
namespace destination_rows {
constexpr int kRows = 100;
constexpr int kDefaultPort = 8854;
// A UDP port: 0 and anything above 16 bits would wrap or fail in the sender.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr int kAnyInterface = -1;
}  // namespace destination_rows

// Rows row..98 move down one (row 99's content is dropped), row becomes off, no host,
// port 8854 and interface -1, and the count grows by 1 up to 100. A row outside
// 0..99 does nothing; a parameter missing from the tree is passed over.
void insertDestinationRow(ParamTree& tree, int row) REQUIRES(settingsLock());
// Rows row+1..99 move up one, row 99 becomes empty as above, and the count drops by 1
// down to 0.
void deleteDestinationRow(ParamTree& tree, int row) REQUIRES(settingsLock());
