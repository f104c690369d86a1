// SPDX-License-Identifier: GPL-3.0-or-later
// Applying the stream settings: what reaches the stream settings, the
// controller and the sender's socket thread, and the two key hand-overs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "app/EncoderHost.h"
#include "params/PEnum.h"
#include "params/ParamBuilder.h"
#include "params/ParamTree.h"
#include "tests/app/ModelTestSupport.h"
#include "tests/support/LoopbackReceiver.h"
#include "tests/transport/support/SenderTestSupport.h"
#include "tests/transport/support/TestReceiver.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

// Zeroing the whole field first drops what is left of a longer earlier host and ends a shorter
// one. A host as long as the field or longer is cut to its size and gets no terminator.
void setRow(EngineSettings& s, int n, const std::string& host, int port, bool on = true) {
    s.destinationEnabled[n] = on ? 1 : 0;
    std::memset(s.destinationHost[n], 0, sizeof s.destinationHost[n]);
    std::memcpy(s.destinationHost[n], host.data(), std::min(host.size(), sizeof s.destinationHost[n]));
    s.destinationPort[n] = port;
}

// Inputs first, then what an apply must make of them. With k 3 and m 1, 320 * 4 / 3 = 426.7 rounds
// up to a total of 427; the limit is in bytes a second and adds the margin to that rounded total:
// (427 + 100) * 1000 / 8 = 65875.
struct RateCase {
    int bitrate, k, m, margin, limiterOn;
    int total;
    uint32_t rateLimit;
    int appliedK, appliedM;
};

}  // namespace

TEST(ApplyStreamSettings, TotalRateAndRateLimitFollowTheRedundancy) {
    const RateCase cases[] = {
        {320, 64, 4, 100, 1, 340, 55000, 64, 4},
        {320, 3, 1, 100, 1, 427, 65875, 3, 1},
        {320, 64, 0, 100, 1, 320, 52500, 0, 0},
        {320, 0, 4, 100, 1, 320, 52500, 0, 0},
        {320, 64, 4, 100, 0, 340, 0, 64, 4},
    };
    // One model serves all the cases, so each apply must also replace what the case before left,
    // such as the pair 3 and 1 when m becomes 0.
    TestModel t;
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitrate << " k " << c.k << " m " << c.m << " on " << c.limiterOn);
        EngineSettings& s = t.settings();
        s.bitrate = c.bitrate;
        s.redundancyK = c.k;
        s.redundancyM = c.m;
        s.rateLimitMargin = c.margin;
        s.rateLimitEnabled = c.limiterOn;
        t.apply();
        // The total is an output: apply writes it back into the settings it reads from.
        EXPECT_EQ(s.totalBitrate, c.total);
        EXPECT_EQ(t.stream().rateLimit.load(), c.rateLimit);
        // No block coded yet: the limit is worked out for the applied rate.
        EXPECT_EQ(t.stream().limitBitRate.load(), c.bitrate);
        // A zero in either k or m means no redundancy, and both are then applied as 0. The total
        // stays at the plain bit rate, with no division by a k of 0.
        EXPECT_EQ(t.stream().redundancyK.load(), c.appliedK);
        EXPECT_EQ(t.stream().redundancyM.load(), c.appliedM);
        EXPECT_EQ(t.stream().bitRate.load(), c.bitrate);
    }
    // Format 0 takes the legacy rate.
    t.settings().streamFormat = 0;
    // The ordinary bit rate is still 320 here, so 256 can only have come from the legacy setting.
    t.settings().legacyBitrate = 256;
    t.apply();
    EXPECT_EQ(t.stream().streamFormat.load(), 0);
    EXPECT_EQ(t.stream().bitRate.load(), 256);
}

TEST(ApplyStreamSettings, ABitRateOfZeroSwitchesSendingOff) {
    TestModel t;
    EngineSettings& s = t.settings();
    setRow(s, 0, "127.0.0.1", 40001);
    setRow(s, 7, "127.0.0.1", 40002);
    t.apply();
    // Apply only queues the destination commands and wakes the controller. The socket thread and
    // the controller thread act later, so their effects are waited for, while values that apply
    // sets itself are checked at once.
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return t.source->startCount() == 1; }));
    EXPECT_TRUE(t.controller().enabled.load());

    // Counts the stops so far. The starts run one ahead, because the source was already started
    // once before the loop.
    int round = 0;
    for (int bitrate : {0, -5}) {
        ++round;
        s.bitrate = bitrate;
        t.apply();
        EXPECT_FALSE(t.controller().enabled.load());
        ASSERT_TRUE(eventually([&] { return t.source->stopCount() == round; }));
        ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().empty() && t.settled(); }));
        // Switching off also resets the record of what was applied. The unchanged format, sound
        // card and rows then count as new when the rate returns, and everything is set up again.
        EXPECT_EQ(t.host().appliedFormat, -1);
        EXPECT_EQ(t.host().appliedSoundcard, -2);
        EXPECT_EQ(t.host().appliedBitrate, -1);
        for (int n = 0; n < kDestinationRows; ++n) {
            EXPECT_EQ(t.host().destinationId[n], -1);
            EXPECT_EQ(t.host().appliedDestinationOn[n], 0);
        }
        // The rate alone is restored: the rows' own settings were never touched, so both
        // destinations must come back from them.
        s.bitrate = 320;
        t.apply();
        ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 2; }));
        ASSERT_TRUE(eventually([&] { return t.source->startCount() == round + 1; }));
    }
    // Ids are never reused.
    EXPECT_EQ(t.host().destinationId[0], 4);
    // Three rounds of adds, each taking row 0 before row 7, use the ids 0 and 1, then 2 and 3,
    // then 4 and 5.
    EXPECT_EQ(t.host().destinationId[7], 5);
}

TEST(ApplyStreamSettings, AHostChangeRemovesTheOldIdAndAddsANewOne) {
    TestModel t;
    EngineSettings& s = t.settings();
    setRow(s, 3, "127.0.0.1", 40003);
    t.apply();
    const int first = t.host().destinationId[3];
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds() == std::vector<int32_t>{first}; }));

    // The port stays the same, so the host text alone must make the row count as changed.
    setRow(s, 3, "127.0.0.2", 40003);
    t.apply();
    const int second = t.host().destinationId[3];
    EXPECT_EQ(second, first + 1);
    EXPECT_STREQ(t.host().appliedDestinationHost[3], "127.0.0.2");
    // Comparing the whole list shows that the old id has gone as well as that the new one has
    // come.
    EXPECT_TRUE(eventually([&] { return t.sender().destinationIds() == std::vector<int32_t>{second}; }));
}

TEST(ApplyStreamSettings, ARowSwitchedOnAndOffBeforeTheSocketThreadTookItMakesNoSocket) {
    // Atomic because the socket thread counts while the test reads. It is declared before the
    // model so that it outlives the threads that use it.
    std::atomic<int> sockets{0};
    // The socket thread pauses a whole second after the first add, time
    // enough to queue the second row's add and remove behind it.
    TestModel t(1000ms, [&](ModelOptions& options) {
        // Counts the call and then opens a real socket, so the sender works as usual.
        options.controller.sender.openSocket = [&](int domain, int type, int protocol) {
            ++sockets;
            return ::socket(domain, type, protocol);
        };
    });
    EngineSettings& s = t.settings();
    setRow(s, 0, "127.0.0.1", 40010);
    t.apply();
    // The first socket shows that the thread has taken the first add. Queued any earlier, the
    // second row's add could be taken along with it and open a socket of its own.
    ASSERT_TRUE(eventually([&] { return sockets.load() == 1; }));
    setRow(s, 1, "127.0.0.1", 40011);
    t.apply();
    setRow(s, 1, "127.0.0.1", 40011, false);
    t.apply();
    // A single row switched off reads -2, unlike the -1 that a bit rate of zero leaves in every
    // row.
    EXPECT_EQ(t.host().destinationId[1], -2);
    ASSERT_TRUE(eventually([&] { return t.settled(); }));
    EXPECT_EQ(sockets.load(), 1);
    EXPECT_EQ(t.sender().destinationIds(), std::vector<int32_t>{t.host().destinationId[0]});
}

TEST(ApplyStreamSettings, TheInterfaceNameComesFromTheRowsChoice) {
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    Application application;
    ParamTree tree(&application);
    ParamBuilderContext context;
    context.interfaceNames = {"lo"};
    buildParameters(tree, context);
    // The choice parameters are numbered by row from 4653, so this is row 1's. The cast gives null
    // if that number belongs to another kind of parameter, which the assertion catches.
    auto* choice = dynamic_cast<PEnum*>(tree.getParam(4653 + 1));
    ASSERT_NE(choice, nullptr);
    choice->setValue(0);

    EngineSettings& s = t.settings();
    setRow(s, 0, "127.0.0.1", 40020);
    setRow(s, 1, "127.0.0.1", 40021);
    // Row 1 has its interface chosen from the start; in the first apply only the tree that turns
    // index 0 into "lo" is lacking.
    s.destinationInterface[1] = 0;
    // Before the tree is attached no row gets a name.
    t.apply();
    EXPECT_TRUE(log.waitFor("Adding 127.0.0.1:40020 to destinations list"));
    EXPECT_TRUE(log.waitFor("Adding 127.0.0.1:40021 to destinations list"));

    t.host().paramTree = &tree;
    s.destinationInterface[0] = -1;  // "Automatic"
    // New ports make both rows count as changed. A row left as it was would not be added again and
    // would log nothing.
    s.destinationPort[0] = 40022;
    s.destinationPort[1] = 40023;
    t.apply();
    EXPECT_TRUE(log.waitFor("Adding 127.0.0.1:40022 to destinations list"));
    EXPECT_TRUE(log.waitFor("Adding 127.0.0.1:40023 to destinations list with interface lo"));
    // The tree is destroyed before the model, as it was declared later, so the host must let go of
    // the pointer first.
    t.host().paramTree = nullptr;
}

TEST(ApplyStreamSettings, HostsEqualOverSixtyFourCharactersAreEqual) {
    TestModel t;
    EngineSettings& s = t.settings();
    // Fills indexes 0 to 63, which is all that the comparison looks at. Index 63 is thus the last
    // character that can make a host differ.
    const std::string longHost(64, 'h');
    setRow(s, 0, longHost, 40030);
    t.apply();
    const int id = t.host().destinationId[0];
    // A 65th character makes no change.
    s.destinationHost[0][64] = 'x';
    t.apply();
    EXPECT_EQ(t.host().destinationId[0], id);
    // The 64th does.
    s.destinationHost[0][63] = 'x';
    t.apply();
    EXPECT_EQ(t.host().destinationId[0], id + 1);
}

// NaN compares unequal to everything, itself included, so a test for change finds one on every
// call. An ordinary value is written only when it differs from the last one applied.
TEST(ApplyStreamSettings, ANanFloatIsAppliedOnEveryCall) {
    struct FloatCase {
        const char* name;
        // Member pointers let one loop cover all four pairs, whose names differ between the two
        // structures: the reset interval, for one, arrives as keyFrameInterval.
        float EngineSettings::*setting;
        Relaxed<float> StreamSettings::*applied;
    };
    const FloatCase cases[] = {
        {"gain", &EngineSettings::inputGain, &StreamSettings::inputGain},
        {"tilt RC", &EngineSettings::tiltRc, &StreamSettings::tiltRc},
        {"reset interval", &EngineSettings::resetInterval, &StreamSettings::keyFrameInterval},
        {"pulse delay", &EngineSettings::pulseDelay, &StreamSettings::gpsDelay},
    };
    TestModel t;
    // Brings every setting into force once, so that the loop sees only the effect of the field it
    // changes.
    t.apply();
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.name);
        t.settings().*c.setting = std::numeric_limits<float>::quiet_NaN();
        t.apply();
        EXPECT_TRUE(std::isnan((t.stream().*c.applied).load()));
        (t.stream().*c.applied) = 2.5f;
        t.apply();
        EXPECT_TRUE(std::isnan((t.stream().*c.applied).load()));
        t.settings().*c.setting = 0.25f;
        t.apply();
        EXPECT_FLOAT_EQ((t.stream().*c.applied).load(), 0.25f);
        (t.stream().*c.applied) = 2.5f;
        // The stream holds 2.5 and the setting is 0.25, yet nothing is written: apply compares
        // with the setting it last applied and not with what the stream holds now.
        t.apply();
        EXPECT_FLOAT_EQ((t.stream().*c.applied).load(), 2.5f) << "an unchanged value is left alone";
    }
}

// A key text is exactly 32 hexadecimal digits in either case. The refused ones have 31 digits, 33
// digits, a final g, and nothing at all.
TEST(ApplyStreamSettings, QueueProtectionKeyTakesOnlyAKeyText) {
    struct KeyCase {
        std::string text;
        bool ok;
    };
    const KeyCase cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEFF", true},
        {"00112233445566778899aabbccddeef", false},
        {"00112233445566778899aabbccddeeff0", false},
        {"00112233445566778899aabbccddeefg", false},
        {"", false},
    };
    TestModel t;
    t.settings().protectionEnabled = 1;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from an empty pending key, so what is read back after a refused text
        // cannot be the key accepted in the case before.
        t.stream().setPendingKey("");
        t.apply();
        EXPECT_TRUE(t.stream().protectionEnabled.load()) << "on without a key: nothing is sent";
        EXPECT_EQ(queueProtectionKey(t.host(), c.text.c_str()), c.ok);
        StreamSettings::KeyText pending;
        t.stream().copyPendingKey(pending);
        // An accepted text is kept as it was given: the upper-case digits are not folded to lower
        // case.
        EXPECT_EQ(std::string(pending.view()), c.ok ? c.text : "");
        EXPECT_EQ(t.settings().keyPresent, c.ok ? 1 : 0);
        EXPECT_TRUE(t.stream().protectionEnabled.load());
    }
    EXPECT_FALSE(queueProtectionKey(t.host(), nullptr));
}

TEST(ApplyStreamSettings, AnEmptyPendingKeyEmptiesItAndStillApplies) {
    TestModel t;
    t.settings().protectionEnabled = 1;
    // No apply follows in this test: setting the key through the host applies the settings by
    // itself.
    t.host().setPendingProtectionKey("00112233445566778899aabbccddeeff");
    EXPECT_EQ(t.settings().keyPresent, 1);
    EXPECT_TRUE(t.stream().protectionEnabled.load());

    // The new rate serves as a witness. If it reaches the stream, the call with the empty key ran
    // a whole apply and did more than clear the key.
    t.settings().bitrate = 192;
    t.host().setPendingProtectionKey("");
    StreamSettings::KeyText pending;
    t.stream().copyPendingKey(pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(t.settings().keyPresent, 0);
    EXPECT_TRUE(t.stream().protectionEnabled.load()) << "still asked for: the sender fails closed";
    EXPECT_EQ(t.stream().bitRate.load(), 192);
}

// Protection on and no key: the stream must not go out in clear. Nothing is
// sent, which is said once, until a key arrives through the apply path.
TEST(ApplyStreamSettings, ProtectionOnWithoutAKeySendsNothingUntilAKeyIsSet) {
    // The same key as text for the host and as bytes for the receiver; the two must be changed
    // together.
    constexpr const char* kKey = "00112233445566778899aabbccddeeff";
    const testreceiver::Key keyBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const std::string noKey = "Stream protection is on but no key is set; nothing is sent";
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    testsupport::LoopbackReceiver receiver(AF_INET, 1);
    EngineSettings& s = t.settings();
    s.protectionEnabled = 1;
    setRow(s, 0, "127.0.0.1", receiver.port(0));
    t.apply();
    // The destination has to be in place before the silence is measured, or an empty receiver
    // would prove nothing about protection.
    ASSERT_TRUE(eventually([&] { return t.sender().destinationIds().size() == 1; }));
    EXPECT_TRUE(t.stream().protectionEnabled.load());

    // A stand-in for the encode thread, one datagram every 5 ms.
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> offered{0};
    std::thread producer([&] {
        while (!stop.load()) {
            // The running number goes into the datagram as its tag, from which the receiving side
            // can rebuild the whole payload for comparison.
            const auto datagram = transporttest::taggedDatagram(offered.fetch_add(1), 200);
            t.sender().enqueuePacket(datagram.data(), uint32_t(datagram.size()), TRP::PriorityData);
            std::this_thread::sleep_for(5ms);
        }
    });
    // Proves that nothing is sent: five seconds is some 470 datagrams offered.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(receiver.count(0), 0u) << "nothing in clear, nothing at all";
    // Guards the check above: with a producer that never ran, the receiver would be empty for the
    // wrong reason.
    EXPECT_GT(offered.load(), 100u);
    t.apply();  // later applies say nothing more
    t.apply();

    ASSERT_TRUE(queueProtectionKey(t.host(), kKey));
    // The result is kept and asserted only after the join. A failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the program.
    const bool arrived = receiver.waitForCount(0, 1, 1s);
    stop.store(true);
    producer.join();
    ASSERT_TRUE(arrived) << "protected datagrams within 1 s of the key";
    for (const auto& datagram : receiver.datagrams(0)) {
        const auto plain = testreceiver::unprotect(keyBytes, datagram.bytes.data(), datagram.bytes.size());
        ASSERT_TRUE(plain);
        // Rebuilding from the datagram's own tag checks all of its content without relying on
        // which datagram arrived first.
        EXPECT_EQ(*plain, transporttest::taggedDatagram(transporttest::tagOf(*plain), 200));
    }

    ASSERT_TRUE(log.waitFor("Stream protection key set; the stream is sent protected"));
    // The count takes whole messages: the line about the missing key begins with the same words
    // and would otherwise make this 2.
    EXPECT_EQ(log.count("Stream protection is on"), 1u);
    EXPECT_EQ(log.count(noKey), 1u);
    EXPECT_EQ(log.count("Stream protection key set; the stream is sent protected"), 1u);
    size_t posted = 0;
    // Messages must be drained from the ring before they show among the held ones.
    t.model->config->statusRing().drain();
    for (const StatusMessage& message : t.model->config->statusRing().heldMessages())
        posted += message.type == StatusCritical && std::string(message.text).ends_with(noKey);
    EXPECT_EQ(posted, 1u);
}

// Whether protection is on is told at the first apply and at each change.
TEST(ApplyStreamSettings, TheProtectionSwitchIsLoggedAtStartAndOnEachChange) {
    TestModel t;
    LogRecorder log;
    log.attach(*t.model->config);
    // This call applies too, so the first "off" is logged here and the apply after it finds no
    // change to report.
    t.host().setPendingProtectionKey("00112233445566778899aabbccddeeff");
    t.apply();
    t.settings().protectionEnabled = 1;
    t.apply();
    t.apply();
    t.settings().protectionEnabled = 0;
    t.apply();
    // The second "off" is logged after the "on", so once it is there all three lines can be
    // counted.
    ASSERT_TRUE(log.waitFor("Stream protection is off", 2));
    EXPECT_EQ(log.count("Stream protection is off"), 2u);
    EXPECT_EQ(log.count("Stream protection is on"), 1u);
    EXPECT_EQ(log.countStartingWith("Stream protection is on but"), 0u) << "a key was present throughout";
}

// The erasure code takes at most 256 blocks a group. A pair beyond that is
// refused once, with a warning, and the stream goes out without redundancy.
TEST(ApplyStreamSettings, RedundancyBeyondWhatTheCodeTakesIsRefusedOnceWithAWarning) {
    struct Case {
        int k, m;
        bool refused;
    };
    // The sum decides, and 256 itself is allowed: 2 + 254 and 255 + 1 pass, while 255 + 2 = 257
    // and 64 + 255 = 319 are refused.
    const Case cases[] = {{64, 255, true}, {2, 254, false}, {1, 255, false}, {255, 1, false}, {255, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m);
        // A fresh model for each case, so that a warning already given for one pair cannot affect
        // the count for the next.
        TestModel t;
        LogRecorder log;
        log.attach(*t.model->config);
        EngineSettings& s = t.settings();
        s.redundancyK = c.k;
        s.redundancyM = c.m;
        // Repeated applies of the same refused pair must not repeat the warning.
        for (int i = 0; i < 3; ++i) t.apply();
        EXPECT_EQ(t.stream().redundancyK.load(), c.refused ? 0 : c.k);
        EXPECT_EQ(t.stream().redundancyM.load(), c.refused ? 0 : c.m);
        // The total rounds up to whole kbit/s: k 255 and m 1 give 321254 bit/s, hence 322. A
        // refused pair adds nothing to the 320.
        EXPECT_EQ(s.totalBitrate, c.refused ? 320 : (320000 * (c.k + c.m) / c.k + 999) / 1000);
        const std::string warning = "Redundancy of " + std::to_string(c.k) + " data and " + std::to_string(c.m) +
                                    " redundant blocks exceeds the 256 blocks a group can have; sending without redundancy";
        // A marker logged last: once it has been seen, an earlier warning would have been seen
        // too, so a count of 0 really means none.
        t.model->config->logger().log(TessarelLogger::LevelInfo, "end");
        ASSERT_TRUE(log.waitFor("end"));
        EXPECT_EQ(log.count(warning), c.refused ? 1u : 0u);
        // Matching on the opening words also catches a warning that names other numbers than the
        // case's own.
        EXPECT_EQ(log.countStartingWith("Redundancy of"), c.refused ? 1u : 0u);
    }
}
