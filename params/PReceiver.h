// SPDX-License-Identifier: GPL-3.0-or-later
// The receiver display: a parameter that holds the reception timeline which
// the display draws, one column per block.
#pragma once

#include <cstdint>

#include "platform/Mutex.h"
#include "core/ReceiverTimeline.h"
#include "params/Param.h"

class PReceiver : public Param {
public:
    PReceiver(Application* owner, int32_t id);

    // Writer side: replaces the timeline (columns and write count) and sets
    // the new-data flag.
    void storeTimeline(const ReceiverTimeline& timeline);

    // Clears the new-data flag, raising the change flags when it was set, and
    // copies the timeline out (its new-data byte as it was).
    void takeReceiverData(ReceiverTimeline& out);

private:
    mutable Mutex mutex_;
    ReceiverTimeline timeline_ GUARDED_BY(mutex_);
};
