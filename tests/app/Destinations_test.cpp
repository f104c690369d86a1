// SPDX-License-Identifier: GPL-3.0-or-later
// Destination rows against real UDP sockets on the loopback addresses: a row
// that moves to another host, and all 100 rows at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "tests/app/ModelTestSupport.h"
#include "tests/support/LoopbackReceiver.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

void setRow(EngineSettings& s, int n, const char* host, int port) {
    s.destinationEnabled[n] = 1;
    std::memset(s.destinationHost[n], 0, sizeof s.destinationHost[n]);
    std::strcpy(s.destinationHost[n], host);
    s.destinationPort[n] = port;
}

void push(Networking::Sender& sender) {
    const uint8_t datagram[32] = {3, 1, 2, 3};
    sender.enqueuePacket(datagram, sizeof datagram, TRP::Priority(1));
}

}  // namespace

TEST(Destinations, ARowMovedToAnotherHostSendsThereOnly) {
    testsupport::LoopbackReceiver first(AF_INET, 1);
    testsupport::LoopbackReceiver second(AF_INET, 1, 0, {first.port(0)}, "127.0.0.2");
    TestModel t;
    setRow(t.settings(), 0, "127.0.0.1", first.port(0));
    t.apply();
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 1; }));
    push(t.sender());
    ASSERT_TRUE(first.waitForCount(0, 1, 20s));

    setRow(t.settings(), 0, "127.0.0.2", first.port(0));
    t.apply();
    const int moved = t.host().destinationId[0];
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds() == std::vector<int32_t>{moved}; }));
    push(t.sender());
    ASSERT_TRUE(eventually([&] { return second.count(0) == 1; }));
    push(t.sender());
    ASSERT_TRUE(eventually([&] { return second.count(0) == 2; }));
    EXPECT_EQ(first.count(0), 1u);
}

// A row switched on before its host is typed waits for the host without a
// lookup or a message, and sends as soon as the host is there.
TEST(Destinations, ARowOnWithoutAHostWaitsSilentlyAndStartsWithItsHost) {
    testsupport::LoopbackReceiver receiver(AF_INET, 1);
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    setRow(t.settings(), 0, "", receiver.port(0));
    t.apply();
    EXPECT_LT(t.host().destinationId[0], 0);
    EXPECT_EQ(t.sender().pendingCommandCount(), 0u);

    setRow(t.settings(), 0, "127.0.0.1", receiver.port(0));
    t.apply();
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 1; }));
    push(t.sender());
    ASSERT_TRUE(receiver.waitForCount(0, 1, 20s));

    // The socket thread took the commands in order: a lookup of the empty host would be behind us.
    EXPECT_TRUE(t.sender().unresolvedIds().empty());
    const std::string port = ":" + std::to_string(receiver.port(0));
    t.model->config->statusRing().drain();
    for (const StatusMessage& message : t.model->config->statusRing().heldMessages())
        EXPECT_EQ(std::string(message.text).find(port), std::string::npos) << message.text;
    t.model.reset();  // flushes the log
    EXPECT_EQ(log.count("Adding :" + std::to_string(receiver.port(0)) + " to destinations list"), 0u);
    EXPECT_EQ(log.count("Adding 127.0.0.1" + port + " to destinations list"), 1u);
}

TEST(Destinations, AllHundredRowsReachTheSocketThread) {
    testsupport::LoopbackReceiver receivers(AF_INET, kDestinationRows, 0);
    TestModel t(5ms);
    for (int n = 0; n < kDestinationRows; ++n) setRow(t.settings(), n, "127.0.0.1", receivers.port(n));
    t.apply();
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == size_t(kDestinationRows); }));
    push(t.sender());
    ASSERT_TRUE(receivers.waitForEvery(1, 20s));

    // Off and on again while the socket thread still works through the adds.
    t.settings().bitrate = 0;
    t.apply();
    t.settings().bitrate = 320;
    t.apply();
    t.settings().bitrate = 0;
    t.apply();
    t.settings().bitrate = 320;
    t.apply();
    EXPECT_GT(t.sender().pendingCommandCount(), 0u);
    ASSERT_TRUE(eventually([&] { return t.settled(); }));

    std::set<int32_t> expected;
    for (int n = 0; n < kDestinationRows; ++n) {
        EXPECT_GE(t.host().destinationId[n], 2 * kDestinationRows) << "row " << n;
        expected.insert(t.host().destinationId[n]);
    }
    // The last add may still be under way when the queue is empty.
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() >= size_t(kDestinationRows); }));
    const auto ids = t.sender().destinationIds();
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), size_t(kDestinationRows));
    push(t.sender());
    EXPECT_TRUE(receivers.waitForEvery(2, 20s));
}
