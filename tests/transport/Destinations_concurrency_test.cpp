// SPDX-License-Identifier: GPL-3.0-or-later
// UDP destinations end to end on loopback: delivery, QoS marking, the
// command hand-over to the socket thread, interface binding and the reports
// of failing sockets; and the packet builder assembled on the real sender.
#include <gtest/gtest.h>
#include <netdb.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/InstanceConfig.h"
#include "platform/ErrorText.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/transport/support/SenderTestSupport.h"
#include "tests/transport/support/TestReceiver.h"
#include "tests/transport/support/TransportTestSupport.h"
#include "transport/Sender.h"
#include "transport/TRPSender.h"

namespace {

using namespace std::chrono_literals;
using Networking::Sender;
using transporttest::addCommand;
using transporttest::Bytes;
using transporttest::countStarting;
using transporttest::countText;
using transporttest::FakePacer;
using testsupport::LogCapture;
using testsupport::LoopbackReceiver;
using transporttest::removeCommand;
using transporttest::taggedDatagram;
using transporttest::eventually;

// The tag travels inside the datagram, so a test can later read from what arrived which offers a
// receiver got and which it missed.
void offer(Sender& sender, uint32_t tag, size_t size) {
    const auto d = taggedDatagram(tag, size);
    sender.enqueuePacket(d.data(), uint32_t(d.size()), TRP::PriorityData);
}

// Queues an add and waits until the socket thread has carried it out; a
// command that creates no destination is known done once a later add is in.
int32_t addAndWait(Sender& sender, Networking::DestinationCommand command) {
    // The count has to be taken before the command is queued, or the socket thread could be done
    // first and the wait would look for one destination too many. Nothing but this add may change
    // it meanwhile: a removal or another add still waiting would upset it, and a host that has not
    // resolved is not counted.
    const size_t before = sender.destinationIds().size();
    const int32_t id = sender.queueDestinationCommand(std::move(command));
    EXPECT_TRUE(eventually([&] { return sender.destinationIds().size() == before + 1; })) << "add " << id;
    return id;
}

bool hasStatus(const std::vector<std::pair<int, std::string>>& status, int severity, const std::string& text) {
    return std::count(status.begin(), status.end(), std::make_pair(severity, text)) == 1;
}

int socketDomain(int fd) {
    int domain = -1;
    // When the call fails, domain keeps -1, which is no address family, so the comparison in the
    // caller fails.
    socklen_t length = sizeof domain;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    return domain;
}

// ------------------------------------------------------------------ delivery

TEST(UdpDelivery, EveryDatagramReachesEveryDestinationByteForByte) {
    TessarelInstanceConfig config;
    FakePacer pacer;
    const bool ipv6 = testsupport::hasIPv6Loopback();
    LoopbackReceiver v4(AF_INET, 2);
    std::unique_ptr<LoopbackReceiver> v6;
    if (ipv6) v6 = std::make_unique<LoopbackReceiver>(AF_INET6, 1);

    // "localhost" reaches the first address getaddrinfo gives for it.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", "9", &hints, &found), 0);
    // Only the first result counts here, as it does for the sender. The family is copied out
    // before freeaddrinfo ends the list's life.
    const int localFamily = found->ai_family;
    freeaddrinfo(found);
    if (localFamily == AF_INET6 && !ipv6) GTEST_SKIP() << "localhost is ::1 but ::1 cannot be bound";
    LoopbackReceiver local(localFamily, 1);

    // The sender is declared after the configuration, the pacer and the receivers, so it is
    // destroyed first, while all that it uses still exists.
    Sender sender(&config, pacer.options());
    addAndWait(sender, addCommand("127.0.0.1", v4.portText(0)));
    addAndWait(sender, addCommand("127.0.0.1", v4.portText(1)));
    if (ipv6) addAndWait(sender, addCommand("::1", v6->portText(0)));
    addAndWait(sender, addCommand("localhost", local.portText(0)));

    std::vector<Bytes> sent;
    for (uint32_t tag = 0; tag < 50; ++tag) {
        // Sizes run from 1 to 4095 bytes without order: tag 0 gives 1, tag 42 gives 4075, and tag
        // 43 wraps round to 77. A mix-up of buffers or lengths therefore shows in the comparison.
        sent.push_back(taggedDatagram(tag, 1 + (tag * 97) % 4095));
        sender.enqueuePacket(sent.back().data(), uint32_t(sent.back().size()), TRP::PriorityData);
    }
    std::vector<const LoopbackReceiver*> receivers{&v4, &local};
    if (ipv6) receivers.push_back(v6.get());
    for (const LoopbackReceiver* r : receivers) {
        for (int i = 0; i < r->size(); ++i) {
            ASSERT_TRUE(r->waitForCount(i, sent.size(), 5s)) << r->host() << " " << i;
            std::vector<Bytes> got;
            for (const auto& d : r->datagrams(i)) got.push_back(d.bytes);
            EXPECT_EQ(got, sent) << r->host() << " " << i;
        }
    }
}

// Destinations of one kind (family, marking, no interface) are sent to in
// one call through one socket. Each still gets every datagram in order with
// its own marking; one whose socket is broken, the oldest of its kind, has
// its own failure reported and holds no one else up, also once it is gone.
TEST(UdpDelivery, DestinationsOfEveryKindGetEveryDatagramWithTheirMarking) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    const bool ipv6 = testsupport::hasIPv6Loopback();
    LoopbackReceiver v4(AF_INET, 4);
    std::unique_ptr<LoopbackReceiver> v6;
    if (ipv6) v6 = std::make_unique<LoopbackReceiver>(AF_INET6, 2);
    Networking::SenderOptions options = pacer.options();
    std::atomic<int> opened{0};
    options.openSocket = [&](int domain, int type, int protocol) {
        // fetch_add gives the old value, so only the first socket opened, that of the first
        // destination added, is a Unix one. It opens like any other, but sending to an Internet
        // address through it fails. The counter is atomic because the socket thread calls this.
        if (opened.fetch_add(1) == 0) return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return ::socket(domain, type, protocol);
    };
    struct Row {
        const LoopbackReceiver* receiver;
        int socket;
        bool qos;
        const char* interfaceName;
    };
    // Socket 0 of the IPv4 receiver is kept for the broken destination, so the rows begin at 1.
    // Rows that differ in family, marking or interface are of different kinds; the one on "lo"
    // cannot share a call with the others.
    std::vector<Row> rows{{&v4, 1, true, ""}, {&v4, 2, false, ""}, {&v4, 3, true, "lo"}};
    if (ipv6) rows.insert(rows.end(), {{v6.get(), 0, true, ""}, {v6.get(), 1, false, ""}});
    std::vector<Bytes> sent;
    {
        Sender sender(&config, options);
        const int32_t broken = addAndWait(sender, addCommand("127.0.0.1", v4.portText(0)));
        for (const Row& row : rows)
            addAndWait(sender, addCommand(row.receiver->host(), row.receiver->portText(row.socket), row.interfaceName, row.qos));
        auto offerRange = [&](uint32_t from, uint32_t to) {
            for (uint32_t tag = from; tag < to; ++tag) {
                sent.push_back(taggedDatagram(tag, 1 + (tag * 131) % 2000));
                sender.enqueuePacket(sent.back().data(), uint32_t(sent.back().size()), TRP::PriorityData);
            }
        };
        offerRange(0, 30);
        // All thirty must have arrived before the removal is queued; otherwise some of them could
        // be sent after it, and the case of a broken socket at the head of the batch would be
        // tested with fewer.
        for (const Row& row : rows) ASSERT_TRUE(row.receiver->waitForCount(row.socket, 30, 5s));
        // The batch's socket was the broken one's; now another's.
        sender.queueDestinationCommand(removeCommand(broken));
        ASSERT_TRUE(eventually([&] { return sender.findDestination(broken) == nullptr; }));
        offerRange(30, 40);
        for (const Row& row : rows) ASSERT_TRUE(row.receiver->waitForCount(row.socket, 40, 5s));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.receiver->host() + ":" + row.receiver->portText(row.socket));
        std::vector<Bytes> got;
        for (const auto& d : row.receiver->datagrams(row.socket)) {
            got.push_back(d.bytes);
            // DSCP fills the upper six bits of the traffic class byte: 56 shifted left by two is
            // 224, or 0xE0. The receiver reads the byte of each datagram, so a mark set for the
            // wrong member of a batch shows.
            EXPECT_EQ(d.trafficClass, row.qos ? 0xE0 : 0);
        }
        EXPECT_EQ(got, sent);
    }
    EXPECT_EQ(v4.count(0), 0u);
    const auto lines = capture.flush();
    EXPECT_EQ(countStarting(lines, "Error sending data to socket 127.0.0.1:" + v4.portText(0) + "! "), 1u);
    // One line for all the failures: the rest fall within the same second of the pacer's clock,
    // which this test does not advance. This second count shows that no healthy destination
    // reported an error.
    EXPECT_EQ(countStarting(lines, "Error sending data to socket"), 1u);
}

// QoS marking as the receiving socket sees it: DSCP 56 with the request,
// nothing without it, on both families.
TEST(UdpDelivery, QosRequestMarksDatagramsWithDscp56) {
    struct Case {
        int family;
        bool qos;
        int trafficClass;
    };
    const Case cases[] = {{AF_INET, true, 0xE0}, {AF_INET, false, 0}, {AF_INET6, true, 0xE0}, {AF_INET6, false, 0}};
    for (const Case& c : cases) {
        if (c.family == AF_INET6 && !testsupport::hasIPv6Loopback()) continue;
        SCOPED_TRACE((c.family == AF_INET6 ? "IPv6" : "IPv4") + std::string(c.qos ? " with QoS" : " without QoS"));
        TessarelInstanceConfig config;
        LogCapture capture(config);
        FakePacer pacer;
        LoopbackReceiver receiver(c.family, 1);
        {
            Sender sender(&config, pacer.options());
            const int32_t id = addAndWait(sender, addCommand(receiver.host(), receiver.portText(0), "", c.qos));
            const auto destination = sender.findDestination(id);
            ASSERT_TRUE(destination);
            // An IPv6 destination keeps its dual-stack socket.
            EXPECT_EQ(destination->family(), c.family == AF_INET6 ? 2 : 1);
            EXPECT_EQ(socketDomain(destination->socketHandle()), c.family);
            offer(sender, 1, 300);
            ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
            EXPECT_EQ(receiver.datagrams(0)[0].trafficClass, c.trafficClass);
        }
        const auto lines = capture.flush();
        EXPECT_EQ(countStarting(lines, "IPV6_V6ONLY cannot be turned off"), 0u);
        EXPECT_EQ(countStarting(lines, "Failed"), 0u);
    }
}

// The dual-stack socket of an IPv6 destination also sends to IPv4 addresses,
// marked through IP_TOS.
TEST(UdpDelivery, DualStackSocketMarksItsIPv4Datagrams) {
    if (!testsupport::hasIPv6Loopback()) GTEST_SKIP() << "no ::1";
    TessarelInstanceConfig config;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::UdpDestination destination(&config, platform::MonotonicClock::system());
    // This test drives a destination without a sender. The address is resolved first, and its
    // family decides that the socket is an IPv6 one; port 9 is never sent to.
    ASSERT_TRUE(destination.resolveAddress("::1", "9"));
    destination.createSocket(true, {});
    ASSERT_EQ(socketDomain(destination.socketHandle()), AF_INET6);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(receiver.port(0));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t byte = 7;
    // Linux takes an IPv4 address on an IPv6 UDP socket unless the socket is limited to IPv6, so a
    // result of 1 also shows that the limit is off. The datagram then leaves as IPv4, where the
    // IPv6 traffic class option has no effect and only IP_TOS sets the byte.
    ASSERT_EQ(sendto(destination.socketHandle(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
                     sizeof target),
              1);
    ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
    EXPECT_EQ(receiver.datagrams(0)[0].trafficClass, 0xE0);
}

// ------------------------------------------------------------------ the assembled sender

struct Block {
    Bytes payload;
    uint32_t position;
};

TEST(AssembledSender, DataAndRedundancyLeaveInGroupOrder) {
    TessarelInstanceConfig config;
    // Four data datagrams make a group and two of redundancy follow it. Nine blocks fill two
    // groups, 8 + 4 datagrams, and leave one block in an open group, whose redundancy is not sent:
    // 13 in all.
    config.streamSettings.redundancyK = 4;
    config.streamSettings.redundancyM = 2;
    LoopbackReceiver receiver(AF_INET, 1);
    FakePacer pacer;
    // The last argument is the sample position of the first block. Each block adds its 2040
    // samples, so the third one, with data at 2, has to carry 1000 + 2 * 2040 = 5080.
    TRPSender sender(&config, pacer.options(), 1000);
    addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
    const Bytes payload(300, 0x5C);
    for (int i = 0; i < 9; ++i) {
        sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, false, false, false, true, false, 0.0f, 0,
                         0.5f);
    }
    ASSERT_TRUE(receiver.waitForCount(0, 13, 5s));
    std::string order;
    int data = 0;
    for (const auto& d : receiver.datagrams(0)) {
        if (testreceiver::isRedundancy(d.bytes.data(), d.bytes.size())) {
            order += "R" + std::to_string(testreceiver::parseRedundancyHeader(d.bytes.data(), d.bytes.size())->index) + " ";
        } else {
            const auto h = testreceiver::parseDataHeader(d.bytes.data(), d.bytes.size());
            ASSERT_TRUE(h);
            EXPECT_EQ(h->samplePosition, 1000u + 2040u * uint32_t(data));
            order += "D" + std::to_string(++data) + " ";
        }
    }
    // The string holds the order of arrival, in which redundancy must come after the last data of
    // its group and before the first of the next. The indexes start again at 0 with each group.
    EXPECT_EQ(order, "D1 D2 D3 D4 R0 R1 D5 D6 D7 D8 R0 R1 D9 ");
}

TEST(AssembledSender, ProtectedStreamDecryptsAtTheReceiverOnBothFamilies) {
    // The same key in two forms: the receiver takes these 16 bytes, the sender the 32 hexadecimal
    // digits set below. Change one and the other has to follow, or the receiver cannot recover the
    // payloads.
    const testreceiver::Key key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    TessarelInstanceConfig config;
    config.streamSettings.redundancyK = 5;
    config.streamSettings.redundancyM = 3;
    config.streamSettings.setCurrentKey("2b7e151628aed2a6abf7158809cf4f3c");
    config.streamSettings.protectionEnabled = true;
    const bool ipv6 = testsupport::hasIPv6Loopback();
    LoopbackReceiver v4(AF_INET, 1);
    std::unique_ptr<LoopbackReceiver> v6;
    if (ipv6) v6 = std::make_unique<LoopbackReceiver>(AF_INET6, 1);
    FakePacer pacer;
    TRPSender sender(&config, pacer.options(), 77);
    addAndWait(sender, addCommand("127.0.0.1", v4.portText(0)));
    if (ipv6) addAndWait(sender, addCommand("::1", v6->portText(0)));

    std::map<uint32_t, Bytes> payloads;
    for (int i = 0; i < 20; ++i) {
        // Payloads grow from 40 to 1199 bytes, 61 at a time, so the members of a redundancy group
        // differ in length. The fill differs from block to block as well, so a payload under the
        // wrong position is found.
        Bytes payload(size_t(40 + 61 * i), 0);
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = uint8_t(i * 13 + j);
        // Payloads are filed by the sample position their header should carry, 77 for the first
        // and 77 + 19 * 2040 = 38837 for the last.
        payloads[77u + 2040u * uint32_t(i)] = payload;
        sender.sendBlock(payload.data(), 3, uint32_t(payload.size()), 2040, i == 0, true, false, true, false, 0.0f, 0,
                         0.25f);
    }
    std::vector<const LoopbackReceiver*> receivers{&v4};
    if (ipv6) receivers.push_back(v6.get());
    for (const LoopbackReceiver* r : receivers) {
        // Twenty blocks in groups of five make four groups with three redundancy datagrams each:
        // 20 + 12 = 32.
        ASSERT_TRUE(r->waitForCount(0, 20 + 4 * 3, 5s)) << r->host();
        testreceiver::TestReceiver opened(key);
        for (const auto& d : r->datagrams(0)) opened.receive(d.bytes);  // checks the check byte
        EXPECT_EQ(opened.rejectedCount(), 0) << r->host();
        ASSERT_EQ(opened.dataDatagrams().size(), payloads.size()) << r->host();
        for (const auto& [position, datagram] : opened.dataDatagrams()) {
            const auto h = testreceiver::parseDataHeader(datagram.data(), datagram.size());
            ASSERT_TRUE(h);
            // The header is skipped by the length it states itself. A position that was not sent
            // makes at() throw, which the test framework reports as a failure.
            EXPECT_EQ(Bytes(datagram.begin() + long(h->headerBytes), datagram.end()), payloads.at(position));
        }
    }
}

// ------------------------------------------------------------------ commands

TEST(DestinationCommands, AnAddWhoseRemoveIsWaitingIsDroppedWithIt) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 2);
    {
        // The 300 ms between commands are what the test needs: after the first add they leave time
        // to queue the second add and its removal while both still wait.
        Sender sender(&config, pacer.options(300ms));
        const int32_t first = addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
        // The socket thread now pauses after the first add.
        const int32_t dropped = sender.queueDestinationCommand(addCommand("127.0.0.1", receiver.portText(1)));
        EXPECT_EQ(sender.queueDestinationCommand(removeCommand(dropped)), dropped);
        ASSERT_TRUE(eventually([&] { return sender.pendingCommandCount() == 0; }));
        EXPECT_EQ(sender.destinationIds(), (std::vector<int32_t>{first}));
        offer(sender, 1, 100);
        ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
        EXPECT_EQ(receiver.count(1), 0u);
    }
    const auto lines = capture.flush();
    // One line only: the dropped add was not carried out and undone but never begun. With its add
    // gone, the removal must not complain of an unknown destination either.
    EXPECT_EQ(countStarting(lines, "Adding "), 1u);
    EXPECT_EQ(countStarting(lines, "Attempted to erase"), 0u);
}

// The add line names an interface only when the row has one.
TEST(DestinationCommands, TheAddLineNamesTheInterfaceOnlyWhenThereIsOne) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 2);
    {
        Sender sender(&config, pacer.options());
        addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
        addAndWait(sender, addCommand("127.0.0.1", receiver.portText(1), "lo"));
    }
    const auto lines = capture.flush();
    EXPECT_EQ(countText(lines, "Adding 127.0.0.1:" + receiver.portText(0) + " to destinations list"), 1u);
    EXPECT_EQ(countText(lines, "Adding 127.0.0.1:" + receiver.portText(1) + " to destinations list with interface lo"), 1u);
    EXPECT_EQ(countStarting(lines, "Adding "), 2u);
}

TEST(DestinationCommands, RemovingAnUnknownIdIsReported) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    {
        Sender sender(&config, pacer.options());
        const int32_t id = addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
        sender.queueDestinationCommand(removeCommand(id + 41));
        EXPECT_EQ(sender.queueDestinationCommand(removeCommand(-1)), -1) << "no id, nothing queued";
        ASSERT_TRUE(eventually([&] { return sender.pendingCommandCount() == 0; }));
        sender.queueDestinationCommand(removeCommand(id));
        ASSERT_TRUE(eventually([&] { return sender.destinationIds().empty(); }));
    }
    const auto lines = capture.flush();
    // The line names the id asked for, id + 41. The text expects 41, which holds because a new
    // sender gives its first destination the id 0.
    EXPECT_EQ(countText(lines, "Attempted to erase non-existent destination 41"), 1u);
    EXPECT_EQ(countStarting(lines, "Attempted to erase"), 1u);
}

TEST(DestinationCommands, SuccessiveAddsAreSpacedByThePause) {
    constexpr auto kPause = 120ms;
    TessarelInstanceConfig config;
    FakePacer pacer;
    // Each add opens its socket: the socket thread's own times.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> opened;
    Networking::SenderOptions options = pacer.options(kPause);
    options.openSocket = [&](int domain, int type, int protocol) {
        {
            std::lock_guard lock(mutex);
            // The times are taken where the socket is opened, inside the add. Times taken by the
            // test thread would show when it looked, not when the commands were carried out.
            opened.push_back(std::chrono::steady_clock::now());
        }
        return ::socket(domain, type, protocol);
    };
    Sender sender(&config, options);
    for (int i = 0; i < 3; ++i) sender.queueDestinationCommand(addCommand("127.0.0.1", std::to_string(9000 + i)));
    ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == 3; }, 10s));
    // The hook writes the list on the socket thread, so it is read under the mutex. Three adds
    // leave two gaps, each to be at least 118 ms.
    std::lock_guard lock(mutex);
    ASSERT_EQ(opened.size(), 3u);
    // A missing pause gives a gap of next to nothing.
    for (size_t i = 1; i < opened.size(); ++i) EXPECT_GE(opened[i] - opened[i - 1], kPause - 2ms) << i;
}

// Three hundred commands wait at once, far more than a small fixed ring
// holds: none is refused, and they are carried out in the order given.
TEST(DestinationCommands, ThreeHundredWaitingCommandsAreAllCarriedOutInOrder) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    std::mutex mutex;
    std::condition_variable changed;
    bool gateClosed = false;
    bool gateEntered = false;
    Networking::SenderOptions options = pacer.options(0ms);
    options.openSocket = [&](int domain, int type, int protocol) {
        // A gate for the socket thread: while it is closed, the thread stands in the middle of an
        // add and takes no further command, so the queue fills. The wait gives the mutex up, which
        // lets the test open the gate, and ends after 10 s in any case, so that a failed assertion
        // does not hold up the sender's end for good.
        std::unique_lock lock(mutex);
        if (gateClosed) {
            gateEntered = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return !gateClosed; });
        }
        return ::socket(domain, type, protocol);
    };
    std::vector<std::string> expectedAdds;  // port texts of the adds carried out, in order
    std::vector<int32_t> expectedIds;       // the destinations left at the end, oldest first
    {
        Sender sender(&config, options);
        int port = 20000;
        // An add that is cancelled by its waiting remove is never carried out.
        auto add = [&](bool carriedOut, bool stays) {
            const std::string text = std::to_string(port++);
            const int32_t id = sender.queueDestinationCommand(addCommand("127.0.0.1", text));
            if (carriedOut) expectedAdds.push_back(text);
            if (stays) expectedIds.push_back(id);
            return id;
        };
        std::vector<int32_t> early;
        for (int i = 0; i < 10; ++i) early.push_back(add(true, false));
        // The ten must exist before the gate closes. Their removals then erase destinations; were
        // the adds still waiting, add and removal would cancel each other instead.
        ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == 10; }));

        {
            std::lock_guard lock(mutex);
            gateClosed = true;
        }
        add(true, true);  // held in its socket creation
        {
            std::unique_lock lock(mutex);
            // Once the thread is in the gate, the held add has left the queue and nothing else can
            // leave it, which makes the count of 300 below exact.
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return gateEntered; }));
        }
        for (int32_t id : early) sender.queueDestinationCommand(removeCommand(id));
        std::vector<int32_t> rows;
        for (int row = 0; row < 100; ++row) rows.push_back(add(row >= 95, row >= 95));
        for (int row = 0; row < 95; ++row) sender.queueDestinationCommand(removeCommand(rows[size_t(row)]));
        for (int row = 0; row < 95; ++row) add(true, true);
        // 10 removals of the early ones, 100 adds, 95 removals and 95 more adds make 300. The add
        // held in the gate is being carried out and does not count.
        EXPECT_EQ(sender.pendingCommandCount(), 300u);
        {
            std::lock_guard lock(mutex);
            gateClosed = false;
        }
        changed.notify_all();

        // What stays is the held add, the last 5 of the 100 and the final 95: 101. An empty queue
        // alone is not enough to wait for, as the last add may have left it and not be done.
        ASSERT_TRUE(eventually([&] { return sender.pendingCommandCount() == 0 && sender.destinationIds().size() == 101; },
                              20s));
        // destinationIds lists the newest first, the reverse of the order in which the ids were
        // given out.
        std::vector<int32_t> newestFirst(expectedIds.rbegin(), expectedIds.rend());
        EXPECT_EQ(sender.destinationIds(), newestFirst);
        for (int32_t id : expectedIds) EXPECT_TRUE(sender.findDestination(id)->isOpen()) << id;
    }
    const auto lines = capture.flush();
    std::vector<std::string> added;
    for (const auto& line : lines) {
        if (line.text.starts_with("Adding 127.0.0.1:"))
            added.push_back(line.text.substr(17, line.text.find(' ', 17) - 17));
    }
    EXPECT_EQ(added, expectedAdds);
    EXPECT_EQ(countStarting(lines, "Attempted to erase"), 0u);
    EXPECT_EQ(countStarting(lines, "Destination buffer full"), 0u);
}

// A name server that knows one name only once told to: every other name is
// looked up for real. Its state is shared with the lookups, which may
// outlive the sender.
class LateResolver {
public:
    static constexpr const char* kName = "encoder-late.example";

    struct State {
        std::atomic<bool> known{false};
        std::atomic<int> lateCalls{0};
    };

    Networking::Resolver resolver() {
        return [state = state_](const char* host, const char* port, const addrinfo* hints, addrinfo** result) {
            if (std::string(host) != kName) return getaddrinfo(host, port, hints, result);
            // Counted before the check, so failed attempts count too; the tests use this to see
            // that retries go on or have ended.
            ++state->lateCalls;
            if (!state->known.load()) return EAI_NONAME;
            // Looking up the numeric address gives a result list made by getaddrinfo itself, which
            // the caller can free with freeaddrinfo like that of any other name.
            return getaddrinfo("127.0.0.1", port, hints, result);
        };
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // These references are bound to the state that state_ holds, so state_ has to stay declared
    // before them: members are initialized in the order of declaration.
    std::atomic<bool>& known = state_->known;
    std::atomic<int>& lateCalls = state_->lateCalls;
};

// A name server that never answers a name ending in ".hang.example": each
// such lookup is held until released (at most 20 s) and then fails, or,
// once answering is set, answers 127.0.0.1. Other hosts are looked up for
// real. Its state is shared with the lookups, which outlive the sender.
class SilentNameServer {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // entered only grows, by one for each lookup that began to wait; hanging also falls again
        // and tells how many wait now. The fields are used under the mutex, as lookups may run on
        // several threads at once.
        int entered = 0;
        int hanging = 0;
        bool released = false;
        bool answering = false;
    };

    ~SilentNameServer() { release(); }

    Networking::Resolver resolver() {
        return [state = state_](const char* host, const char* port, const addrinfo* hints, addrinfo** result) {
            if (!std::string_view(host).ends_with(".hang.example")) return getaddrinfo(host, port, hints, result);
            std::unique_lock lock(state->mutex);
            if (state->answering) return getaddrinfo("127.0.0.1", port, hints, result);
            ++state->entered;
            ++state->hanging;
            state->changed.notify_all();
            // The result of the wait is not needed: release and the end of the 20 s lead to the
            // same place. answering is read after the wait, with the mutex held again, so a held
            // lookup also gives the address if answer was called in the meantime.
            state->changed.wait_for(lock, 20s, [&] { return state->released; });
            --state->hanging;
            state->changed.notify_all();
            return state->answering ? getaddrinfo("127.0.0.1", port, hints, result) : EAI_AGAIN;
        };
    }
    bool waitForEntered(int n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->entered >= n; });
    }
    int hanging() {
        std::lock_guard lock(state_->mutex);
        return state_->hanging;
    }
    // Wakes no one: lookups begun earlier stay held until release, and only those that start from
    // now on get the address at once. A test can so show that a row is resolved by a new attempt
    // while old ones still hang.
    void answer() {
        std::lock_guard lock(state_->mutex);
        state_->answering = true;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(UnresolvedDestinations, AHostThatResolvesLateIsTriedAgainUntilItSends) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 2);
    LateResolver names;
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    // Retries follow real time, with a period of 20 ms, while the report once a minute follows the
    // pacer's clock. The test can so see many attempts without a second report and then bring the
    // minute about by one advance.
    options.resolveRetry = 20ms;
    const std::string name = std::string(LateResolver::kName) + ":" + receiver.portText(0);
    const std::string failure = "Failed getting address info for " + name + ": " + gai_strerror(EAI_NONAME);
    std::vector<std::pair<int, std::string>> status;
    {
        Sender sender(&config, options);
        const int32_t late = sender.queueDestinationCommand(addCommand(LateResolver::kName, receiver.portText(0)));
        // Other rows are not held up by it.
        const int32_t other = addAndWait(sender, addCommand("127.0.0.1", receiver.portText(1)));
        EXPECT_EQ(sender.unresolvedIds(), std::vector<int32_t>{late});
        EXPECT_EQ(sender.destinationIds(), std::vector<int32_t>{other});

        // Tried again and again, told once a minute of the sender's clock.
        ASSERT_TRUE(eventually([&] { return names.lateCalls.load() >= 5; }));
        // 60 s in nanoseconds. Three more calls after it make sure that at least one attempt
        // failed in the new minute, as one may have been under way during the advance.
        pacer.clock.advance(60'000'000'000);
        const int before = names.lateCalls.load();
        ASSERT_TRUE(eventually([&] { return names.lateCalls.load() >= before + 3; }));
        EXPECT_TRUE(sender.destinationIds() == std::vector<int32_t>{other});

        names.known.store(true);
        ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == 2; }));
        EXPECT_TRUE(sender.unresolvedIds().empty());
        EXPECT_TRUE(sender.findDestination(late));
        offer(sender, 7, 100);
        ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
        EXPECT_TRUE(receiver.waitForCount(1, 1, 5s));
        status = capture.statusMessages();
    }
    const auto lines = capture.flush();
    // The three counts belong together: the bare text once, the text with a count in brackets
    // once, and no other failure line, although at least eight attempts failed.
    EXPECT_EQ(countText(lines, failure), 1u) << "the first failure at once";
    EXPECT_EQ(countStarting(lines, failure + " ("), 1u) << "then one line a minute with the count";
    EXPECT_EQ(countStarting(lines, "Failed getting address info"), 2u);
    EXPECT_TRUE(hasStatus(status, StatusError, failure));
    EXPECT_EQ(countText(lines, "Destination " + name + " resolved; sending to it"), 1u);
}

// What the operator's top bar counts: when a datagram last left whole for each
// destination, alone on its socket and in a batch; none for a host that did not resolve.
TEST(UnresolvedDestinations, DatagramAgeCountsFromTheLastDatagramThatLeft) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 2);
    LateResolver names;
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    options.resolveRetry = 20ms;
    Sender sender(&config, options);
    const int32_t late = sender.queueDestinationCommand(addCommand(LateResolver::kName, receiver.portText(0)));
    const int32_t other = addAndWait(sender, addCommand("127.0.0.1", receiver.portText(1)));
    EXPECT_FALSE(sender.datagramAgeNs(other)) << "nothing has left yet";
    EXPECT_FALSE(sender.datagramAgeNs(-5));

    offer(sender, 1, 100);
    ASSERT_TRUE(receiver.waitForCount(1, 1, 5s));
    // The datagram can be at the receiver before the sender has noted the time, so the age is
    // waited for and not read at once.
    ASSERT_TRUE(eventually([&] { return sender.datagramAgeNs(other).has_value(); }));
    const int64_t first = *sender.datagramAgeNs(other);
    pacer.clock.advance(2'500'000'000);
    // The difference is checked and not the age itself, so it does not matter what age the clock
    // gave at first. An advance of 2.5 s has to appear to the nanosecond.
    EXPECT_EQ(*sender.datagramAgeNs(other) - first, 2'500'000'000);
    EXPECT_FALSE(sender.datagramAgeNs(late)) << "a host that did not resolve took a datagram";

    // Resolved, both go in one batch: each counts from the datagram just sent.
    names.known.store(true);
    ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == 2; }));
    offer(sender, 2, 100);
    ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
    ASSERT_TRUE(receiver.waitForCount(1, 2, 5s));
    ASSERT_TRUE(eventually([&] { return sender.datagramAgeNs(late).has_value(); }));
    // Below 2.5 s means that the second datagram started the age of the older row anew. Equal ages
    // show that both were given one time for the batch.
    EXPECT_LT(*sender.datagramAgeNs(other), 2'500'000'000);
    EXPECT_EQ(*sender.datagramAgeNs(late), *sender.datagramAgeNs(other));
}

TEST(UnresolvedDestinations, RemovingTheRowEndsTheRetries) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LateResolver names;
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    options.resolveRetry = 10ms;
    {
        Sender sender(&config, options);
        const int32_t late = sender.queueDestinationCommand(addCommand(LateResolver::kName, "8854"));
        ASSERT_TRUE(eventually([&] { return names.lateCalls.load() >= 3; }));
        sender.queueDestinationCommand(removeCommand(late));
        ASSERT_TRUE(eventually([&] { return sender.unresolvedIds().empty(); }));
        // Read only after the row is gone; at a period of 10 ms a retry that went on would raise
        // it about twenty times during the sleep.
        const int calls = names.lateCalls.load();
        std::this_thread::sleep_for(200ms);  // twenty periods
        EXPECT_EQ(names.lateCalls.load(), calls);
        EXPECT_TRUE(sender.destinationIds().empty());
    }
    EXPECT_EQ(countStarting(capture.flush(), "Attempted to erase"), 0u);
}

// Twelve rows name hosts whose name server never answers. A row at an
// address still gets the stream at once, stops getting it at once when it
// is removed, and the stop does not wait for the lookups.
TEST(HangingLookups, ARowAtAnAddressComesAndGoesAtOnceAndTheStopDoesNotWait) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    SilentNameServer names;
    LoopbackReceiver receiver(AF_INET, 2);  // 0: the row switched on and off, 1: a row that stays
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    auto sender = std::make_unique<Sender>(&config, options);
    for (int row = 0; row < 12; ++row)
        sender->queueDestinationCommand(addCommand("row-" + std::to_string(row) + ".hang.example", "8854"));
    ASSERT_TRUE(names.waitForEntered(12)) << "every name is looked up at once";

    sender->queueDestinationCommand(addCommand("127.0.0.1", receiver.portText(1)));
    const int32_t row = sender->queueDestinationCommand(addCommand("127.0.0.1", receiver.portText(0)));
    uint32_t tag = 0;
    const bool arrived = eventually([&] {
        // A datagram is offered at each try, because one offered before the row exists does not
        // reach it. The tag moves on each time and names the last one offered.
        offer(*sender, ++tag, 100);
        return receiver.count(0) > 0;
    }, 3s);
    ASSERT_TRUE(arrived) << "the row at an address waits for the names";

    sender->queueDestinationCommand(removeCommand(row));
    ASSERT_TRUE(eventually([&] { return sender->findDestination(row) == nullptr; }, 3s)) << "the removal waits";
    const uint32_t firstAfter = tag + 1;
    for (int i = 0; i < 5; ++i) offer(*sender, ++tag, 100);
    // The row that stays is the witness: when its last datagram carries the last tag, the sender
    // has worked through the five offered after the removal, and the other receiver can be
    // checked.
    ASSERT_TRUE(eventually([&] {
        const auto kept = receiver.datagrams(1);
        return !kept.empty() && transporttest::tagOf(kept.back().bytes) == tag;
    }));
    for (const auto& d : receiver.datagrams(0)) EXPECT_LT(transporttest::tagOf(d.bytes), firstAfter);

    EXPECT_EQ(sender->unresolvedIds().size(), 12u);
    sender.reset();
    // All twelve still hang after the sender is gone, which they could not if its end had waited
    // for them: a held lookup ends only on release or after 20 s.
    EXPECT_EQ(names.hanging(), 12) << "the stop waited for a lookup";
}

// A lookup that does not answer in time counts as failed and is tried again
// while the first still hangs; a later answer makes the row send.
TEST(HangingLookups, ALookupWithoutAnAnswerInTimeIsReportedAndTriedAgain) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    SilentNameServer names;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    options.resolveLimit = 100ms;
    options.resolveRetry = 20ms;
    const std::string name = "studio.hang.example:" + receiver.portText(0);
    std::vector<std::pair<int, std::string>> status;
    {
        Sender sender(&config, options);
        const int32_t id = sender.queueDestinationCommand(addCommand("studio.hang.example", receiver.portText(0)));
        // No lookup has returned by now, so a third one can only have started because the first
        // two were given up after 100 ms.
        ASSERT_TRUE(names.waitForEntered(3));
        EXPECT_GE(names.hanging(), 3) << "given up on, not waited for";
        EXPECT_EQ(sender.unresolvedIds(), std::vector<int32_t>{id});
        names.answer();
        ASSERT_TRUE(eventually([&] { return sender.destinationIds() == std::vector<int32_t>{id}; }));
        EXPECT_TRUE(sender.unresolvedIds().empty());
        offer(sender, 1, 100);
        EXPECT_TRUE(receiver.waitForCount(0, 1, 5s));
        status = capture.statusMessages();
    }
    const auto lines = capture.flush();
    const std::string failure = "Failed getting address info for " + name + ": no answer within 0.1 s";
    EXPECT_EQ(countText(lines, failure), 1u) << "then held back for a minute of the sender's clock";
    EXPECT_TRUE(hasStatus(status, StatusError, failure));
    EXPECT_EQ(countText(lines, "Destination " + name + " resolved; sending to it"), 1u);
}

// Lookups given up on still run on their threads; a row that never gets an
// answer does not start them without bound.
TEST(HangingLookups, LookupsThatNeverAnswerAreBounded) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    SilentNameServer names;
    Networking::SenderOptions options = pacer.options();
    options.resolve = names.resolver();
    // With limit and period at 1 ms the row would start a new lookup every few milliseconds, so
    // 128 are soon reached, and the sleep would show a further one if the bound did not hold.
    options.resolveLimit = 1ms;
    options.resolveRetry = 1ms;
    {
        Sender sender(&config, options);
        sender.queueDestinationCommand(addCommand("studio.hang.example", "8854"));
        ASSERT_TRUE(names.waitForEntered(128, 10s));
        std::this_thread::sleep_for(200ms);  // two hundred retry periods
        EXPECT_EQ(names.hanging(), 128);
    }
    names.release();
}

// 128 rows whose names never answer are removed; their lookups run on. A new
// row's lookup starts at once beside them, and its first datagram goes out;
// rows added after it start lookups only up to the bound on threads.
TEST(HangingLookups, LookupsOfRemovedRowsHoldUpNoNewRowAndTheThreadsStayBounded) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    SilentNameServer names;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::SenderOptions options = pacer.options();
    // The new row's name answers at once, with an address of ours; no name server is asked.
    options.resolve = [silent = names.resolver()](const char* host, const char* port, const addrinfo* hints,
                                                   addrinfo** result) {
        if (std::string_view(host) == "new-row.example") return getaddrinfo("127.0.0.1", port, hints, result);
        return silent(host, port, hints, result);
    };
    {
        Sender sender(&config, options);
        std::vector<int32_t> gone;
        for (int row = 0; row < 128; ++row)
            gone.push_back(sender.queueDestinationCommand(addCommand("gone-" + std::to_string(row) + ".hang.example",
                                                                     "8854")));
        ASSERT_TRUE(names.waitForEntered(128, 10s));
        for (const int32_t id : gone) sender.queueDestinationCommand(removeCommand(id));
        ASSERT_TRUE(eventually([&] { return sender.unresolvedIds().empty(); }, 10s));
        // The removed rows are forgotten by the sender, yet their 128 lookups still run. From here
        // on these must not use up the room of new rows.
        ASSERT_EQ(names.hanging(), 128);

        const int32_t fresh = sender.queueDestinationCommand(addCommand("new-row.example", receiver.portText(0)));
        uint32_t tag = 0;
        const bool arrived = eventually([&] {
            offer(sender, ++tag, 100);
            return receiver.count(0) > 0;
        }, 5s);
        EXPECT_TRUE(arrived) << "the new row waited for the lookups of removed rows";
        EXPECT_EQ(sender.destinationIds(), std::vector<int32_t>{fresh});

        // Rows that hang too: their lookups start until 128 more run, and no further.
        for (int row = 0; row < 140; ++row)
            sender.queueDestinationCommand(addCommand("row-" + std::to_string(row) + ".hang.example", "8854"));
        // 128 lookups of removed rows and 128 of the new ones make 256. Of the 140 rows 12 have no
        // lookup running at this point, but all 140 are still listed as unresolved.
        ASSERT_TRUE(names.waitForEntered(256, 10s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(names.hanging(), 256);
        EXPECT_EQ(sender.unresolvedIds().size(), 140u);
    }
    names.release();
}

// getaddrinfo takes 65536 and 99999 and wraps them into another port; a port
// that is not one is dropped before it gets there, and said so by name.
TEST(UnresolvedDestinations, APortOutsideOneTo65535NeverReachesTheResolver) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    auto calls = std::make_shared<std::atomic<int>>(0);
    Networking::SenderOptions options = pacer.options();
    options.resolve = [calls](const char* host, const char* port, const addrinfo* hints, addrinfo** result) {
        ++*calls;
        return getaddrinfo(host, port, hints, result);
    };
    // Values just outside the range and far beyond it, text around the digits, signs, a
    // hexadecimal form and nothing at all. 99999 would wrap to 99999 - 65536 = 34463 and send to a
    // port no one asked for.
    const std::vector<std::string> ports = {"0", "65536", "99999", "12ab", "", "-1", "+80", " 80", "80 ", "0x50", "123456"};
    std::vector<std::pair<int, std::string>> status;
    {
        Sender sender(&config, options);
        for (const std::string& port : ports) sender.queueDestinationCommand(addCommand("127.0.0.1", port));
        // Commands are carried out in order, so once this last row is in, the bad ones before it
        // have been dealt with and the counts can be read.
        addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
        EXPECT_EQ(calls->load(), 1) << "only the good row was resolved";
        EXPECT_EQ(sender.destinationIds().size(), 1u);
        EXPECT_TRUE(sender.unresolvedIds().empty()) << "a bad port is not tried again";
        status = capture.statusMessages();
    }
    const auto lines = capture.flush();
    for (const std::string& port : ports) {
        const std::string line = "Destination 127.0.0.1:" + port + " has no valid port: a port is a whole number from 1 to 65535";
        EXPECT_EQ(countText(lines, line), 1u) << "'" << port << "'";
        EXPECT_TRUE(hasStatus(status, StatusError, line)) << "'" << port << "'";
    }
    EXPECT_EQ(countStarting(lines, "Failed getting address info"), 0u);
}

// Leading zeros are allowed as long as the number is in range: "00080" passes, "00000" does not.
// An IPv6 address is put in brackets, which keep its colons apart from the one before the port.
TEST(UnresolvedDestinations, PortTextsAndDestinationNames) {
    for (const char* good : {"1", "9", "8854", "65535", "00080"}) EXPECT_TRUE(Networking::isValidPortText(good)) << good;
    for (const char* bad : {"0", "00000", "65536", "99999", "", "12ab", "-1", "+1", " 1", "1 ", "123456"})
        EXPECT_FALSE(Networking::isValidPortText(bad)) << "'" << bad << "'";
    EXPECT_EQ(Networking::destinationName("127.0.0.1", "9"), "127.0.0.1:9");
    EXPECT_EQ(Networking::destinationName("studio.example", "8854"), "studio.example:8854");
    EXPECT_EQ(Networking::destinationName("::1", "9"), "[::1]:9");
}

// ------------------------------------------------------------------ interface binding

TEST(InterfaceBinding, BindsToTheNamedInterfaceOrSendsUnboundWhenItIsMissing) {
    struct Case {
        int family;
        const char* interfaceName;
        bool bound;
    };
    const Case cases[] = {{AF_INET, "lo", true}, {AF_INET6, "lo", true}, {AF_INET, "nosuchif0", false}};
    for (const Case& c : cases) {
        if (c.family == AF_INET6 && !testsupport::hasIPv6Loopback()) continue;
        SCOPED_TRACE(std::string(c.family == AF_INET6 ? "IPv6 " : "IPv4 ") + c.interfaceName);
        TessarelInstanceConfig config;
        LogCapture capture(config);
        FakePacer pacer;
        LoopbackReceiver receiver(c.family, 1);
        std::vector<std::pair<int, std::string>> status;
        {
            Sender sender(&config, pacer.options());
            const int32_t id = addAndWait(sender, addCommand(receiver.host(), receiver.portText(0), c.interfaceName));
            const auto destination = sender.findDestination(id);
            ASSERT_TRUE(destination);
            EXPECT_EQ(destination->isBound(), c.bound);
            // Linux answers for an unbound socket with length 0 and leaves the buffer alone; as it
            // starts as zeros, it then reads as an empty string.
            char device[IFNAMSIZ] = {};
            socklen_t length = sizeof device;
            ASSERT_EQ(getsockopt(destination->socketHandle(), SOL_SOCKET, SO_BINDTODEVICE, device, &length), 0);
            EXPECT_STREQ(device, c.bound ? c.interfaceName : "");
            offer(sender, 1, 100);
            ASSERT_TRUE(receiver.waitForCount(0, 1, 5s));
            EXPECT_EQ(receiver.datagrams(0)[0].source, receiver.host());
            status = capture.statusMessages();
        }
        const auto lines = capture.flush();
        if (c.bound) {
            EXPECT_EQ(countText(lines, "UDP destination now bound to lo / " + receiver.host()), 1u);
            EXPECT_TRUE(status.empty());
        } else {
            const std::string text = "Failed to bind to interface nosuchif0, interface not found";
            EXPECT_EQ(countText(lines, text), 1u);
            EXPECT_TRUE(hasStatus(status, StatusError, text));
            EXPECT_EQ(countStarting(lines, "UDP destination now bound"), 0u);
        }
    }
}

// ------------------------------------------------------------------ failing sockets

TEST(SocketFailures, ASocketThatCannotBeCreatedIsReportedOnceAndItsDatagramsDiscarded) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::SenderOptions options = pacer.options();
    std::atomic<int> refusals{1};
    options.openSocket = [&](int domain, int type, int protocol) {
        // The counter goes 1, 0, -1, so only the first call is refused. errno is set as socket()
        // would set it, since the expected message carries its text and number.
        if (refusals.fetch_sub(1) > 0) {
            errno = EMFILE;
            return -1;
        }
        return ::socket(domain, type, protocol);
    };
    std::vector<std::pair<int, std::string>> status;
    {
        Sender sender(&config, options);
        // The destination is added although it has no socket, so addAndWait still sees the count
        // rise; isOpen is what tells the difference.
        const int32_t broken = addAndWait(sender, addCommand("127.0.0.1", "9"));
        EXPECT_FALSE(sender.findDestination(broken)->isOpen());
        addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));  // sent to after the broken one
        for (uint32_t tag = 0; tag < 3; ++tag) offer(sender, tag, 100);
        ASSERT_TRUE(receiver.waitForCount(0, 3, 5s));
        sender.queueDestinationCommand(removeCommand(broken));
        ASSERT_TRUE(eventually([&] { return sender.destinationIds().size() == 1; }));
        status = capture.statusMessages();
    }
    const auto lines = capture.flush();
    const std::string failure = "Failed to create socket: " + platform::errorText(EMFILE) + " (24)";
    EXPECT_EQ(countText(lines, failure), 1u);
    EXPECT_TRUE(hasStatus(status, StatusError, failure));
    // Three datagrams were offered, but the line comes once for the destination and not once for
    // each.
    EXPECT_EQ(countText(lines, "Discarding packets to send, socket is not open"), 1u);
    EXPECT_EQ(countStarting(lines, "Failed to enable"), 0u) << "no option calls on a missing socket";
    EXPECT_EQ(countStarting(lines, "Attempted to erase"), 0u);
}

// Every datagram through a socket of the wrong family fails (EINVAL): the
// first failure is told at once, naming the destination, the rest of that
// second only counted and added to the next message.
TEST(SocketFailures, SendErrorsAreReportedAtMostOnceASecond) {
    TessarelInstanceConfig config;
    LogCapture capture(config);
    FakePacer pacer;
    LoopbackReceiver receiver(AF_INET, 1);
    Networking::SenderOptions options = pacer.options();
    std::atomic<int> opened{0};
    options.openSocket = [&](int domain, int type, int protocol) {
        // The second destination's datagrams cannot go anywhere.
        if (opened.fetch_add(1) == 1) return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return ::socket(domain, type, protocol);
    };
    std::vector<std::pair<int, std::string>> status;
    {
        Sender sender(&config, options);
        // The receiver is the older destination, so it is sent to last.
        addAndWait(sender, addCommand("127.0.0.1", receiver.portText(0)));
        addAndWait(sender, addCommand("127.0.0.1", "9", "", false));
        for (uint32_t tag = 0; tag < 20; ++tag) offer(sender, tag, 100);
        // The wait comes before the clock moves, so the twenty failures have the old time. It
        // works because the receiver is sent to last: when it has a datagram, the other
        // destination has already failed with it.
        ASSERT_TRUE(receiver.waitForCount(0, 20, 5s));
        // One nanosecond short of a full second, so the failure of tag 20 is still only counted.
        // The advance by 1 completes the second and tag 21 is reported.
        pacer.clock.advance(999'999'999);
        offer(sender, 20, 100);
        ASSERT_TRUE(receiver.waitForCount(0, 21, 5s));
        pacer.clock.advance(1);
        offer(sender, 21, 100);
        ASSERT_TRUE(receiver.waitForCount(0, 22, 5s));
        status = capture.statusMessages();
    }
    const auto lines = capture.flush();
    const std::string error = "Error sending data to socket 127.0.0.1:9! " + platform::errorText(EINVAL) + " (22)";
    // Tag 0 is told at once, tags 1 to 20 are counted, and tag 21 brings the second line with
    // those 20.
    EXPECT_EQ(countStarting(lines, "Error sending data to socket"), 2u);
    EXPECT_EQ(countText(lines, error), 1u);
    EXPECT_EQ(countText(lines, error + " (20 more failures)"), 1u);
    EXPECT_TRUE(hasStatus(status, StatusWarning, error));
    EXPECT_TRUE(hasStatus(status, StatusWarning, error + " (20 more failures)"));
}

}  // namespace
