// SPDX-License-Identifier: GPL-3.0-or-later
// The parameters on the real model root: the builder's context, the key
// buttons, and the refresh carrying the settings into the encoder host.
#include "app/ParamContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/DisplayRefresh.h"
#include "app/EncoderHost.h"
#include "app/GpsStatusTexts.h"
#include "app/WebServerSeam.h"
#include "core/ErrorList.h"
#include "core/InstanceConfig.h"
#include "core/TessarelStatus.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "platform/Clock.h"
#include "tests/app/RefreshSupport.h"
#include "web/content/OldSamplesView.h"

namespace {

using refreshtest::RefreshModel;

constexpr const char* kTypedKey = "00112233445566778899AABBCCDDEEFF";

std::string text(RefreshModel& m, int id) { return dynamic_cast<PString&>(m.param(id)).text(); }
void setText(RefreshModel& m, int id, const std::string& value) { dynamic_cast<PString&>(m.param(id)).setText(value); }
void press(RefreshModel& m, int id) { dynamic_cast<PButton&>(m.param(id)).press(); }

bool isKeyText(const std::string& text) {
    if (text.size() != 32) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST(ParamContext, CarriesTheModelsWebSettingsAndTheMachinesLists) {
    RefreshModel m({fakepa::Device{"Zeta input"}, fakepa::Device{"Alpha input"},
                    fakepa::Device{"Speaker", paALSA, "ALSA", 0, 2}});
    m.model->webEnabled = 0;
    m.model->webPort = 9000;
    std::strcpy(m.model->allowedAddresses, "10.0.0.0/8");

    ParamTree other(nullptr);
    ParamCaptureViews views;
    const ParamBuilderContext context = makeParamBuilderContext(*m.model, other, &views);
    EXPECT_FALSE(context.web.enabled);
    EXPECT_EQ(context.web.port, 9000);
    EXPECT_EQ(context.web.allowedAddresses, "10.0.0.0/8");

    std::set<int> devices;
    for (const EnumOption& option : context.soundcardOptions) devices.insert(option.value);
    EXPECT_EQ(devices, (std::set<int>{0, 1}));  // inputs only
    EXPECT_EQ(int(context.interfaceNames.size()), m.model->getInterfaceCount());
    EXPECT_TRUE(context.applyStreamSettings);
    EXPECT_TRUE(context.keyAction);

    ASSERT_NE(context.inputCapture, nullptr);
    EXPECT_EQ(context.mpxCapture, views.raw.get()) << "the spectrum shows the raw input, without events";
    EXPECT_EQ(&views.input->ring(), m.model->encoderHost->gainedHistory.get());
    EXPECT_EQ(&views.raw->ring(), m.model->encoderHost->rawHistory.get());
    EXPECT_EQ(context.tiltCapture, views.raw.get());

    const ParamBuilderContext noDisplays = makeParamBuilderContext(*m.model, other);
    EXPECT_EQ(noDisplays.inputCapture, nullptr);
    EXPECT_EQ(noDisplays.tiltCapture, nullptr);
    EXPECT_EQ(noDisplays.mpxCapture, nullptr);
}

TEST(ParamContext, ActivateHashMakesAValidTypedKeyTheActiveOne) {
    struct Case {
        const char* typed;
        bool accepted;
    };
    for (const Case c : {Case{"not a key", false}, Case{kTypedKey, true}}) {
        SCOPED_TRACE(c.typed);
        RefreshModel m;
        setText(m, 11286, c.typed);
        refreshAndApplyStreamSettings(*m.tree, *m.model);
        refreshParametersThrice(*m.tree, *m.model);
        ASSERT_TRUE(m.param(11287).isEnabled());
        press(m, 11287);

        if (c.accepted) {
            EXPECT_EQ(text(m, 5350), c.typed);
            EXPECT_STREQ(m.settings().protectionKey, c.typed);
            EXPECT_EQ(m.stream().pendingKey(), c.typed);
            EXPECT_EQ(text(m, 11286), "");
            EXPECT_STREQ(m.settings().newProtectionKey, "");
        } else {
            EXPECT_EQ(text(m, 5350), "");
            EXPECT_EQ(m.stream().pendingKey(), "");
            EXPECT_EQ(text(m, 11286), c.typed);
        }
        // The next applying walk finds the key unchanged and hands nothing over.
        m.stream().setPendingKey("");
        refreshAndApplyStreamSettings(*m.tree, *m.model);
        EXPECT_EQ(m.stream().pendingKey(), "");
    }
}

// The first key is set, every later one replaces the one before: by the button
// and by a write of the active key alike.
TEST(ParamContext, TheFirstKeyIsLoggedAsSetAndALaterOneAsReplaced) {
    RefreshModel m;
    m.model->settingsLoaded.store(1);  // changes from here on are the operator's
    setText(m, 11286, kTypedKey);
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    refreshParametersThrice(*m.tree, *m.model);
    press(m, 11287);
    setText(m, 5350, "ffeeddccbbaa99887766554433221100");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    setText(m, 5350, "");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    setText(m, 5350, "0123456789abcdef0123456789abcdef");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    m.model.reset();  // flushes and ends the logger
    std::vector<std::string> keyLines;
    for (const auto& line : m.log.lines)
        if (line.text.find("Stream key") != std::string::npos) keyLines.push_back(line.text);
    EXPECT_EQ(keyLines, (std::vector<std::string>{"Stream key set", "Stream key replaced", "Stream key cleared", "Stream key set"}));
}

TEST(ParamContext, OneApplyEnablesTheButtonsOfWhatItApplied) {
    RefreshModel m;
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    ASSERT_FALSE(m.param(11287).isEnabled());
    // A typed key, applied once (as after a web change), enables "Activate hash" at once.
    setText(m, 11286, kTypedKey);
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    EXPECT_TRUE(m.param(11287).isEnabled());
}

TEST(ParamContext, PasswordToHashShowsTheDerivedKeyAndNeverLogsIt) {
    const std::string password = "correct horse battery";
    std::string key;
    {
        RefreshModel m;
        setText(m, 11284, password);
        refreshAndApplyStreamSettings(*m.tree, *m.model);
        refreshParametersThrice(*m.tree, *m.model);
        ASSERT_TRUE(m.param(11285).isEnabled());
        press(m, 11285);
        m.model->keyDerivation.wait();

        key = text(m, 5350);
        EXPECT_TRUE(isKeyText(key)) << key.size();
        EXPECT_EQ(m.stream().pendingKey(), key);
        EXPECT_STREQ(m.settings().protectionKey, key.c_str());
        EXPECT_EQ(text(m, 11284), "");
        EXPECT_STREQ(m.settings().protectionPassword, "");
        EXPECT_EQ(m.settings().keyPresent, 1);
        refreshParametersThrice(*m.tree, *m.model);
        EXPECT_TRUE(m.param(5349).isEnabled());
        EXPECT_FALSE(m.param(11285).isEnabled());

        m.model.reset();  // flushes and ends the logger
        EXPECT_FALSE(m.log.lines.empty());
        EXPECT_FALSE(m.log.anyContains(key));
        EXPECT_FALSE(m.log.anyContains(password));
    }
}

// Once a key is made no request may come for a while: the protection switch
// and the emptied password's button show it without one.
TEST(ParamContext, ADerivedKeyEnablesProtectionAndDisablesTheButtonWithoutAnotherWalk) {
    RefreshModel m;
    setText(m, 11284, "a stream password");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    ASSERT_FALSE(m.param(5349).isEnabled());
    ASSERT_TRUE(m.param(11285).isEnabled());
    press(m, 11285);
    m.model->keyDerivation.wait();
    ASSERT_TRUE(isKeyText(text(m, 5350)));
    EXPECT_TRUE(m.param(5349).isEnabled()) << "\"Password protect stream\" stays greyed out";
    EXPECT_FALSE(m.param(11285).isEnabled()) << "\"Password to hash\" offered for the emptied password";
}

// The empty password's key is the same on every installation: never made, from
// whichever client; a password emptied in the same request as the press is empty.
TEST(ParamContext, AnEmptyPasswordIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        const char* appliedPassword;  // what the last apply saw
    };
    for (const Case c : {Case{"never typed", ""}, Case{"emptied after the last apply", "an earlier password"}}) {
        SCOPED_TRACE(c.name);
        RefreshModel m;
        setText(m, 11284, c.appliedPassword);
        refreshAndApplyStreamSettings(*m.tree, *m.model);
        setText(m, 11284, "");
        m.param(11285).setEnabled(true);  // as a stale walk or an outside press leaves it
        press(m, 11285);
        m.model->keyDerivation.wait();
        EXPECT_EQ(text(m, 5350), "");
        EXPECT_EQ(m.stream().pendingKey(), "");
        EXPECT_STREQ(m.settings().protectionKey, "");
        m.model.reset();  // flushes and ends the logger
        EXPECT_TRUE(m.log.anyContains("No key derived: the password is empty"));
    }
}

TEST(ParamContext, TheStoredKeyReachesTheEncoderAndTheLimiterShowsTheStreamRate) {
    RefreshModel m;
    setText(m, 5350, "ffeeddccbbaa99887766554433221100");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    EXPECT_EQ(m.stream().pendingKey(), "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(m.settings().keyPresent, 1);

    refreshParametersThrice(*m.tree, *m.model);
    EXPECT_TRUE(m.param(5349).isEnabled());
    auto& limiter = dynamic_cast<PInt&>(m.param(4590));
    EXPECT_GT(m.settings().totalBitrate, 0);
    EXPECT_EQ(limiter.displayOffset(), m.settings().totalBitrate);
    EXPECT_EQ(limiter.value(), 100);
}

TEST(ParamContext, ThreeWalksSettleARowRaisedByALaterRow) {
    RefreshModel m;
    dynamic_cast<PInt&>(m.param(6998)).setValue(3);
    dynamic_cast<PBool&>(m.param(4217 + 5)).setValue(true);
    refreshParametersThrice(*m.tree, *m.model);
    EXPECT_EQ(dynamic_cast<PInt&>(m.param(6998)).value(), 6);
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(m.param(4217 + n).active.load(), n < 6) << n;
        EXPECT_EQ(m.param(11815 + n).active.load(), n <= 6) << n;
    }
}

TEST(ParamContext, RowButtonsApplyTheirChange) {
    RefreshModel m;
    dynamic_cast<PBool&>(m.param(4217)).setValue(true);
    setText(m, 4317, "127.0.0.1");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    ASSERT_EQ(m.settings().destinationEnabled[0], 1);

    refreshParametersThrice(*m.tree, *m.model);
    press(m, 11915);  // "-" of row 0
    EXPECT_EQ(m.settings().destinationEnabled[0], 0);
    EXPECT_STREQ(m.settings().destinationHost[0], "");
}

TEST(ParamContext, RowButtonsKeepTheDestinationsOfTheRowsTheyMove) {
    RefreshModel m;
    EncoderHost& host = *m.model->encoderHost;
    Networking::Sender& sender = host.controller->sender;
    const auto idle = [&] { return sender.pendingCommandCount() == 0; };
    const auto turnOn = [&](int row) {
        dynamic_cast<PBool&>(m.param(4217 + row)).setValue(true);
        setText(m, 4317 + row, "127.0.0.1");
        refreshAndApplyStreamSettings(*m.tree, *m.model);
    };

    turnOn(3);
    const int32_t id = host.destinationId[3];
    ASSERT_GE(id, 0);
    ASSERT_TRUE(apptest::eventually([&] { return idle() && sender.destinationIds() == std::vector<int32_t>{id}; }));

    press(m, 11815);  // "+" of row 0: row 3 becomes row 4 and keeps sending as it was
    EXPECT_EQ(text(m, 4317 + 4), "127.0.0.1");
    EXPECT_EQ(host.destinationId[4], id);
    EXPECT_LT(host.destinationId[3], 0);
    EXPECT_EQ(sender.pendingCommandCount(), 0u);
    EXPECT_EQ(sender.destinationIds(), std::vector<int32_t>{id});

    press(m, 11915 + 4);  // "-" of row 4 removes exactly that destination
    EXPECT_LT(host.destinationId[4], 0);
    EXPECT_TRUE(apptest::eventually([&] { return idle() && sender.destinationIds().empty(); }));

    turnOn(99);
    const int32_t last = host.destinationId[99];
    ASSERT_GE(last, 0);
    ASSERT_TRUE(apptest::eventually([&] { return idle() && sender.destinationIds() == std::vector<int32_t>{last}; }));
    press(m, 11815 + 10);  // "+" pushes row 99 out: its destination goes with it
    EXPECT_FALSE(dynamic_cast<PBool&>(m.param(4217 + 99)).value());
    for (int n = 0; n < 100; ++n) EXPECT_LT(host.destinationId[n], 0) << n;
    EXPECT_TRUE(apptest::eventually([&] { return idle() && sender.destinationIds().empty(); }));
}

// Every removal is logged with the row as the pages count it (from 1), its
// host and port: by "-", and by "+" pushing a destination out of the last row.
// A row with no host says so instead of an address.
TEST(ParamContext, EveryRemovedDestinationIsLogged) {
    RefreshModel m;
    dynamic_cast<PBool&>(m.param(4217)).setValue(true);
    setText(m, 4317, "127.0.0.1");
    setText(m, 4317 + 1, "::1");
    m.param(4417 + 1).setValueText(0, "9000");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    refreshParametersThrice(*m.tree, *m.model);

    press(m, 11915);  // row 1, switched on
    press(m, 11915);  // what was row 2, off
    setText(m, 4317 + 99, "10.0.0.9");
    m.param(4417 + 99).setValueText(0, "7000");
    press(m, 11815 + 5);  // row 100 drops out below the new row 6
    press(m, 11815 + 5);  // nothing left in row 100
    m.param(4417 + 2).setValueText(0, "8854");
    press(m, 11915 + 2);  // row 3: a port but no host
    m.model.reset();      // flushes and ends the logger
    std::vector<std::string> removals;
    for (const auto& line : m.log.lines)
        if (line.text.find(" removed") != std::string::npos) removals.push_back(line.text);
    const std::vector<std::string> expected{"Destination 1 (127.0.0.1:8854) removed",
                                            "Destination 1 ([::1]:9000) removed",
                                            "Destination 100 (10.0.0.9:7000) removed",
                                            "Destination 3 (no host) removed"};
    ASSERT_EQ(removals.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NE(removals[i].find(expected[i]), std::string::npos) << i;
}

// A row that stays on with another host or port moved: the log says from where
// to where, whichever client wrote it; a host cleared on a live row stops it.
TEST(ParamContext, ARowOnAirGivenAnotherAddressLogsItsMove) {
    RefreshModel m;
    m.model->settingsLoaded.store(1);  // changes after the start are logged
    dynamic_cast<PBool&>(m.param(4217)).setValue(true);
    setText(m, 4317, "127.0.0.1");
    m.param(4417).setValueText(0, "28855");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    m.param(4417).setValueText(0, "28857");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    setText(m, 4317, "::1");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    setText(m, 4317, "");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    // Rows moved by "-" are the same destinations: no move is logged.
    setText(m, 4317, "127.0.0.1");
    dynamic_cast<PBool&>(m.param(4218)).setValue(true);
    setText(m, 4318, "127.0.0.2");
    dynamic_cast<PBool&>(m.param(4219)).setValue(true);
    setText(m, 4319, "127.0.0.3");
    refreshAndApplyStreamSettings(*m.tree, *m.model);
    refreshParametersThrice(*m.tree, *m.model);
    press(m, 11915 + 1);  // "-" of row 2: row 3 becomes row 2
    press(m, 11815);      // "+" of row 1: both move down
    m.model.reset();  // flushes and ends the logger
    std::vector<std::string> moves;
    for (const auto& line : m.log.lines)
        if (line.text.find(" moved ") != std::string::npos || line.text.find(" stopped") != std::string::npos)
            moves.push_back(line.text);
    const std::vector<std::string> expected{"Destination 1 moved from 127.0.0.1:28855 to 127.0.0.1:28857",
                                            "Destination 1 moved from 127.0.0.1:28857 to [::1]:28857",
                                            "Destination 1 ([::1]:28857) stopped: its host was cleared"};
    ASSERT_EQ(moves.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NE(moves[i].find(expected[i]), std::string::npos) << moves[i];
}

// Port 0 and the web switch off end the web interface for every client: a
// client's request is refused, with the way in the log and the list; the
// settings file and the tray's dialog (no client) set them.
TEST(ParamContext, PortZeroAndTheSwitchOffAreRefusedFromClientsAndTakenFromTheFile) {
    const std::string way = "would end the web interface for every client, this machine's too; set it with the "
                            "program stopped: seed-settings --set ";
    struct Case {
        int id;
        std::string kept;     // the value before and after a refusal
        std::string refused;  // what a client may not set
        std::string taken;    // what a client may set
        std::string entry;    // the list's entry
    };
    for (const Case& c : {Case{525, "8080", "0", "8081", "Port (WebPort) not changed: 0 " + way + "525=0"},
                          Case{524, "1", "0", "1", "Enable web interface (WebEnab) not changed: off " + way + "524=0"}}) {
        SCOPED_TRACE(c.id);
        RefreshModel m;
        ErrorListTable table;
        StatusMessageRing& ring = m.model->config->statusRing();
        ring.routeTo(&table);
        Param& param = m.param(c.id);
        m.tree->writingClient.store(0x7f000001);
        EXPECT_EQ(param.setValueText(0, c.refused), SetResult::Rejected);
        EXPECT_EQ(param.getValueText(0), c.kept);
        if (auto* flag = dynamic_cast<PBool*>(&param)) {
            EXPECT_EQ(flag->setValueFromOutside(false), SetResult::Rejected);
        }
        EXPECT_NE(param.setValueText(0, c.taken), SetResult::Rejected);
        ring.drain();
        std::string listed;
        for (int i = 0; i < ErrorListTable::kSlots; ++i) {
            const ErrorListTable::Slot slot = table.slot(i);
            if (slot.count > 0) listed += std::string(slot.text, strnlen(slot.text, sizeof slot.text)) + "\n";
        }
        EXPECT_NE(listed.find(c.entry), std::string::npos) << listed;
        m.tree->writingClient.store(0);
        EXPECT_EQ(param.setValueText(0, c.refused), SetResult::Changed);
        EXPECT_EQ(param.getValueText(0), c.refused);
        m.model.reset();  // flushes the log
        EXPECT_TRUE(m.log.anyContains(way + std::to_string(c.id) + "=0")) << c.id;
    }
}

// A client can send refused values as fast as it likes: each parameter's refusals
// are logged once at once, then at most once a minute with the count of those held
// back; one parameter's never hold back another's (a destination row's host is a
// parameter of its own). The web switch off and a press of "Password to hash"
// without a password are refused the same way.
TEST(ParamContext, RefusedValuesAreLoggedALineAMinuteForEachParameter) {
    setAllowedAddressesCheck([](std::string_view text, uint32_t) { return "\"" + std::string(text) + "\": refused"; });
    {
        RefreshModel m;
        platform::FakeMonotonicClock clock(5'000'000'000);
        ParamTree tree(&m.app);
        buildParameters(tree, makeParamBuilderContext(*m.model, tree, nullptr, clock));
        const std::string port = std::to_string(m.model->webPort);
        const auto refuse = [&tree](int id, const std::string& text) {
            EXPECT_EQ(tree.getParam(id)->setValueText(0, text), SetResult::Rejected) << id << " " << text;
        };
        constexpr int64_t kSecond = 1'000'000'000;
        tree.writingClient.store(0x7f000001);
        for (int i = 0; i < 5; ++i) refuse(4121, "a" + std::to_string(i));
        refuse(525, "8O80");
        refuse(4317, "a b");
        refuse(4318, "c\x01" "d");
        // The web switch off, typed or sent as a flag from outside.
        auto& webSwitch = dynamic_cast<PBool&>(*tree.getParam(524));
        for (int i = 0; i < 3; ++i) refuse(524, "0");
        EXPECT_EQ(webSwitch.setValueFromOutside(false), SetResult::Rejected);
        // "Password to hash" with no password typed.
        auto& hash = dynamic_cast<PButton&>(*tree.getParam(11285));
        hash.setEnabled(true);
        hash.press();
        hash.press();
        clock.advance(59 * kSecond);
        refuse(4121, "b");
        refuse(525, "70000");
        refuse(4317, "e f");
        refuse(524, "0");
        clock.advance(kSecond);
        refuse(4121, "c");
        refuse(525, "-1");
        EXPECT_EQ(webSwitch.setValueFromOutside(false), SetResult::Rejected);
        hash.press();
        tree.writingClient.store(0);
        m.model.reset();  // flushes the log
        std::vector<std::string> refusals;
        for (const auto& line : m.log.record->snapshot())
            if (line.text.find(" not changed") != std::string::npos || line.text.find("No key derived") == 0)
                refusals.push_back(line.text);
        const std::string noHost = ", which no host name or address holds (a name has letters, digits, '-', '_' and "
                                   "'.'; an address is IPv4 or IPv6)";
        const std::string offTheWeb = "Enable web interface (WebEnab) not changed: off would end the web interface "
                                      "for every client, this machine's too; set it with the program stopped: "
                                      "seed-settings --set 524=0";
        const std::string noPassword = "No key derived: the password is empty; type a password first";
        const std::vector<std::string> expected{
            "Whitelist not changed, the one in use stays: \"a0\": refused",
            "Port (WebPort) not changed, " + port + " stays: \"8O80\" is not a whole decimal number",
            "Destination host not changed, the one in use stays: byte 2 of the host is 0x20" + noHost,
            "Destination host not changed, the one in use stays: byte 2 of the host is 0x01" + noHost,
            offTheWeb,
            noPassword,
            "Whitelist not changed, the one in use stays: \"c\": refused (5 more like it)",
            "Port (WebPort) not changed, " + port + " stays: \"-1\" is outside 0..65535 (1 more like it)",
            offTheWeb + " (4 more like it)",
            noPassword + " (1 more like it)",
        };
        EXPECT_EQ(refusals, expected);
    }
    setAllowedAddressesCheck({});
}

// Texts a client sends, each quoted in its refusal: one entry in the message list,
// counted at most 100 times a minute; the log holds the first (a line a minute).
TEST(ParamContext, RefusedAllowListTextsAreOneEntryCountedAtMostAHundredTimesAMinute) {
    setAllowedAddressesCheck([](std::string_view text, uint32_t) { return "\"" + std::string(text) + "\": refused"; });
    {
        RefreshModel m;
        ErrorListTable table;
        StatusMessageRing& ring = m.model->config->statusRing();
        ring.routeTo(&table);
        table.addMessage("Audio callback watchdog timeout", 0, 3);
        auto name = [](int i) { return std::string("x") + char('a' + i / 26) + char('a' + i % 26); };
        // Drained after each: the ring's queue holds 64.
        for (int i = 0; i < 150; ++i) {
            EXPECT_EQ(m.param(4121).setValueText(0, name(i)), SetResult::Rejected);
            ring.drain();
        }
        int refusals = 0;
        for (int i = 0; i < ErrorListTable::kSlots; ++i) {
            const ErrorListTable::Slot slot = table.slot(i);
            const std::string text(slot.text, strnlen(slot.text, sizeof slot.text));
            if (slot.count == 0 || text.find("Whitelist not changed") == std::string::npos) continue;
            ++refusals;
            EXPECT_EQ(slot.count, 100);
            EXPECT_EQ(slot.severity, 1);
            EXPECT_NE(text.find("\"" + name(99) + "\": refused"), std::string::npos) << text;
        }
        EXPECT_EQ(refusals, 1);
        EXPECT_EQ(table.listedCount(), 2) << "the alarm stays beside them";
        // Another client's refusals are an entry of their own, with a bound of their own.
        m.tree->writingClient.store(0x7f000002);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m.param(4121).setValueText(0, name(i)), SetResult::Rejected);
            ring.drain();
        }
        m.tree->writingClient.store(0);
        EXPECT_EQ(table.listedCount(), 3) << "one entry for each client";
        m.model.reset();  // flushes the log
        EXPECT_TRUE(m.log.anyContains("\"" + name(0) + "\": refused"));
    }
    setAllowedAddressesCheck({});
}

// A full list makes room with what clients caused: 71 clients' refused texts leave
// the program's own messages listed, the mildest too.
TEST(ParamContext, ClientsRefusedTextsGiveWayBeforeTheProgramsOwnMessages) {
    setAllowedAddressesCheck([](std::string_view text, uint32_t) { return "\"" + std::string(text) + "\": refused"; });
    {
        RefreshModel m;
        ErrorListTable table;
        StatusMessageRing& ring = m.model->config->statusRing();
        ring.routeTo(&table);
        StandaloneTessarelStatus(m.model->config.get()).reportInputLevel(true, 0.05f);
        ring.post(StatusOk, "Attempting to re-initialize soundcards");
        ring.drain();
        ASSERT_EQ(table.listedCount(), 2);
        for (uint32_t client = 1; client <= 71; ++client) {
            m.tree->writingClient.store(0x7f000000 + client);  // 127.0.0.<client>
            EXPECT_EQ(m.param(4121).setValueText(0, "x" + std::to_string(client)), SetResult::Rejected);
            m.tree->writingClient.store(0);
            ring.drain();
        }
        std::vector<std::string> listed;
        for (int i = 0; i < ErrorListTable::kSlots; ++i) {
            const ErrorListTable::Slot slot = table.slot(i);
            if (slot.count > 0) listed.emplace_back(slot.text, strnlen(slot.text, sizeof slot.text));
        }
        EXPECT_EQ(listed.size(), 64u);
        for (const char* own : {"Input level too low! Measured 5.00%, increase input gain with 95.00%.",
                                "Attempting to re-initialize soundcards"}) {
            EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                    [own](const std::string& text) { return text.find(own) != std::string::npos; }))
                << own;
        }
        // The latest clients' entries are the ones kept.
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [](const std::string& text) { return text.find("\"x71\": refused") != std::string::npos; }));
        EXPECT_FALSE(std::any_of(listed.begin(), listed.end(),
                                 [](const std::string& text) { return text.find("\"x1\": refused") != std::string::npos; }));
    }
    setAllowedAddressesCheck({});
}

// Published as the pulse synchronisation does, through the instance's
// status, which hands it to the configuration the page reads.
TEST(ParamContext, StatusTextsFollowTheInstanceStatus) {
    RefreshModel m;
    PulseSyncStatus status{};
    status.state = 1;
    status.nmeaData = true;
    status.matchedSecond = 45296;
    status.latestSecond = 45297;
    status.averageOffset = 0.125f;
    TessarelStatus(m.model->config.get()).storePulseStatus(status, 191999.5f);
    formatStatusTexts(*m.tree, *m.model);
    EXPECT_TRUE(dynamic_cast<PBool&>(m.param(11771)).value());
    EXPECT_EQ(text(m, 13025), "12:34:56");
    EXPECT_EQ(text(m, 13037), "0.125 seconds");
    EXPECT_EQ(text(m, 13041), "191999.5 samples");
}

}  // namespace
