// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PReceiver.h"

// Hands the timeline from writer to reader as whole copies under one mutex, with a new-data byte
// that marks an unread one.
PReceiver::PReceiver(Application* owner, int32_t paramId) : Param(owner, paramId, TypeReceiver) {
    stored.store(0);
    loadable.store(0);
}

void PReceiver::storeTimeline(const ReceiverTimeline& timeline) {
    MutexLock lock(mutex_);
    timeline_ = timeline;
    timeline_.newData = 1;
}

void PReceiver::takeReceiverData(ReceiverTimeline& out) {
    bool fresh = false;
    {
        MutexLock lock(mutex_);
        // Copied before the byte is cleared, so the reader still sees whether it was new.
        out = timeline_;
        fresh = timeline_.newData != 0;
        timeline_.newData = 0;
    }
    // Outside the lock: the marking may reach the owner.
    if (fresh) raiseChangeFlags();
}
