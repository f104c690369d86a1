// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/content/OldSamplesView.h"

// A raised request only prepares the growth, so the old capacity can still come back.
int64_t OldSamplesView::capacity() const {
    const int64_t need = requestedCapacity.load();
    if (need > ring_->requestedCapacity.load()) ring_->requestCapacity(need);
    return ring_->capacity.load();
}
