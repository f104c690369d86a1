// SPDX-License-Identifier: GPL-3.0-or-later
// What every widget record asks of a parameter for one web client: whether it
// changed since the client's last record, and whether its widget is shown.
// Asked by a request worker under the server lock and the settings lock.
#pragma once

class Param;

namespace web {

// True when the value, state or active flag changed for this client (0..30);
// clears all three for it whatever it reports.
bool takeWebClientChange(Param& param, int client);

// The active word of the records: active, and enabled unless the widget stays
// shown while disabled, and not kept off the web interface.
bool isWebVisible(const Param& param);

}  // namespace web
