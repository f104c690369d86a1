// SPDX-License-Identifier: GPL-3.0-or-later
// The "+" and "-" buttons of the destination rows: insert an empty row or delete
// one, moving the rows below, and keep the count of active outputs in 0..100.
#pragma once

#include <string>
#include <string_view>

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

// Empty when a destination host may be made of these bytes, else why not
// (before any lookup): a host name holds letters, digits, '-', '_' and '.', an
// IPv4 address digits and dots, an IPv6 address hexadecimal digits, ':', '.'
// and a zone after '%'. Any other byte (one from 0x80 on, a control byte, a
// blank inside) is in no name or address. Empty text is no host.
std::string destinationHostFault(std::string_view host);

// Rows row..98 move down one (row 99's content is dropped), row becomes off, no host,
// port 8854 and interface -1, and the count grows by 1 up to 100. A row outside
// 0..99 does nothing; a parameter missing from the tree is passed over.
void insertDestinationRow(ParamTree& tree, int row) REQUIRES(settingsLock());
// Rows row+1..99 move up one, row 99 becomes empty as above, and the count drops by 1
// down to 0.
void deleteDestinationRow(ParamTree& tree, int row) REQUIRES(settingsLock());
