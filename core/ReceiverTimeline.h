// SPDX-License-Identifier: GPL-3.0-or-later
// Reception timeline shown by the receiver display: one column per block.
#pragma once

#include <cstdint>

struct TimelineMark {
    uint8_t present;
    int32_t value;
};

struct TimelineColumn {
    enum Mark { KeyFrame = 0, Received = 1, Recovered = 2, Silence = 3 };
    TimelineMark marks[4];
};

struct ReceiverTimeline {
    static constexpr int kColumns = 1024;
    uint8_t newData = 0;
    TimelineColumn columns[kColumns] = {};
    int32_t currentColumn = 0;
};
