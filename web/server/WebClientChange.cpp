// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/server/WebClientChange.h"

#include "params/Param.h"

namespace web {

bool takeWebClientChange(Param& param, int client) {
    // All three are taken: a change that is reported now must not come back later.
    const bool value = param.takeChanged(client);
    const bool state = param.takeStateChanged(client);
    const bool active = param.takeActiveChanged(client);
    return value || state || active;
}

bool isWebVisible(const Param& param) {
    return param.active.load() && (param.enabled.load() || !param.hideWhenDisabled.load()) &&
           param.webVisible.load();
}

}  // namespace web
