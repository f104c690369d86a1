// SPDX-License-Identifier: GPL-3.0-or-later
#include "params/PReceiver.h"

#include <gtest/gtest.h>

#include <memory>

// Stores one timeline and takes it twice: after the first take the data is marked as new and every
// client's change flag is up, while the second take still hands out the data but reports nothing
// new.
TEST(PReceiver, NewDataRaisesTheChangeFlagsOnceAndIsHandedOutAsACopy) {
    Application app;
    PReceiver receiver(&app, 52);
    EXPECT_EQ(receiver.typeCode, TypeReceiver);
    EXPECT_FALSE(receiver.isStored());

    auto timeline = std::make_unique<ReceiverTimeline>();
    timeline->columns[7].marks[TimelineColumn::Received] = {1, 6000};
    timeline->currentColumn = 8;
    receiver.storeTimeline(*timeline);

    auto out = std::make_unique<ReceiverTimeline>();
    receiver.takeReceiverData(*out);
    EXPECT_EQ(out->newData, 1);
    EXPECT_EQ(out->currentColumn, 8);
    EXPECT_EQ(out->columns[7].marks[TimelineColumn::Received].value, 6000);
    EXPECT_EQ(receiver.state.load(), 5);
    for (int client = 0; client < kParamClients; ++client) EXPECT_TRUE(receiver.takeChanged(client)) << client;

    // Taken: the next call finds nothing new and raises nothing.
    receiver.takeReceiverData(*out);
    EXPECT_EQ(out->newData, 0);
    EXPECT_EQ(out->currentColumn, 8);
    // The loop above lowered each flag, so one seen here could come only from the second take.
    EXPECT_FALSE(receiver.takeChanged(0));
}
