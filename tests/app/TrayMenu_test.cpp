// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayMenu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "params/SettingsLock.h"
#include "tests/app/TrayShellFixture.h"
#include "tests/support/ParamLookup.h"

namespace {

using testsupport::paramOf;

using apptest::TrayShellFixture;

// Leading zeros stay decimal, so 08080 is 8080, and a plus sign is taken, but blanks on either
// side are refused. The entry 8O80 holds the letter O, and the row of twenty nines is too large
// even for 64 bits, so overflow has to end as a refusal and not as a wrapped port.
TEST(TrayPortText, AcceptsOnlyDecimalNumbersUpTo65535) {
    struct Case {
        const char* text;
        std::optional<int> port;
    } cases[] = {
        {"0", 0},          {"8080", 8080},           {"65535", 65535},         {"08080", 8080},
        {"", std::nullopt}, {"abc", std::nullopt},   {"-1", std::nullopt},     {"65536", std::nullopt},
        {"+80", 80},       {" 80", std::nullopt},    {"80 ", std::nullopt},    {"8o", std::nullopt},
        {"8O80", std::nullopt}, {"70000", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parsePortText(c.text), c.port) << '"' << c.text << '"';
}

TEST(TrayDialogDescription, HasTheCaptionFieldsAndButtons) {
    const platform::DialogDescription& dialog = webDialogDescription();
    EXPECT_EQ(dialog.caption, "Web interface");
    std::vector<std::pair<int, std::string>> controls;
    for (const auto& control : dialog.controls) controls.emplace_back(control.id, control.text);
    // The two edit fields, 1001 for the port and 1002 for the allow-list, start empty and are
    // filled when the dialog is opened. Both labels share the id -1, so they can't be told apart
    // by id. The order is compared as well.
    const std::vector<std::pair<int, std::string>> expected{
        {1, "OK"}, {2, "Cancel"}, {1001, ""}, {1002, ""}, {-1, "Port"}, {-1, "White list"}};
    EXPECT_EQ(controls, expected);
}

class TrayMenu : public TrayShellFixture {};

TEST_F(TrayMenu, PagesOpenAtTheModelsWebPort) {
    model_->webPort = 0;  // also port 0 is shown as it is
    send(platform::kMessageTray, 0, platform::kMouseLeftDown);
    // The port changes between two openings to show that each address is built from the model's
    // value at that moment: the first page uses 0, the later ones 9123.
    model_->webPort = 9123;
    command(kMenuOpenWebInterface);
    command(kMenuViewLogFiles);
    command(kMenuAbout);
    send(platform::kMessageTray, 0, 0x202);  // other mouse messages do nothing
    const std::vector<std::string> expected{
        "http://127.0.0.1:0/",
        "http://127.0.0.1:9123/",
        "http://127.0.0.1:9123/log/",
        "http://127.0.0.1:9123/files/AboutTessarelEncoder.html",
    };
    EXPECT_EQ(desktop_.urls(), expected);
    EXPECT_EQ(log_->count("Web interface at http://127.0.0.1:0/"), 0u);  // a browser took them
}

TEST_F(TrayMenu, WithoutABrowserTheAddressIsLogged) {
    platform::HeadlessDesktopShell headless(platform::DesktopEnvironment{});
    platform::setCurrentDesktopShell(&headless);
    // The fixture's dialog_ was made on the other shell, so this shell needs a dialog of its own.
    // The posted click is handled in serviceEvents(), on this thread.
    const ShellWindowHandle dialog = createWebDialog();
    headless.post({dialog, platform::kMessageTray, 0, platform::kMouseLeftDown});
    headless.serviceEvents();
    // The fixture's shell goes back in before the local one is destroyed at the end of the test;
    // otherwise the process-wide pointer would be left dangling.
    platform::setCurrentDesktopShell(&desktop_);
    ASSERT_TRUE(log_->waitFor("Web interface at http://127.0.0.1:8080/"));
    for (const auto& line : log_->lines()) {
        if (line.text == "Web interface at http://127.0.0.1:8080/") {
            EXPECT_EQ(line.level, TessarelLogger::LevelInfo);
        }
    }
}

TEST_F(TrayMenu, RightClickShowsTheMenuAndAChosenEntryArrivesAsACommand) {
    send(platform::kMessageTray, 0, platform::kMouseRightDown);
    const auto menus = desktop_.menus();
    ASSERT_EQ(menus.size(), 1u);
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& entry : menus[0]) entries.emplace_back(entry.id, entry.text);
    // Separators appear as entries with id 0 and no text. The other ids are written as numbers, so
    // renumbering a menu constant shows up here.
    const std::vector<std::pair<int, std::string>> expected{
        {30977, "Open web interface"}, {30979, "Configure web interface"}, {30981, "View log files"}, {0, ""},
        {30980, "About Tessarel"},     {0, ""},                            {30978, "Exit"}};
    EXPECT_EQ(entries, expected);
}

TEST_F(TrayMenu, ExitRequestsTheStopWithoutALogLine) {
    command(kMenuExit);
    EXPECT_EQ(shell::quitRequested.load(), 1);
    // A wait of zero does not block, so the stop event must already be set when the command
    // returns.
    EXPECT_TRUE(shell::stopEvent.waitFor(0));
    EXPECT_TRUE(journal_->all().empty());
    EXPECT_EQ(log_->count("Received interrupt signal, shutting down"), 0u);
}

TEST_F(TrayMenu, ConfigureShowsTheCurrentValuesEachTime) {
    // The value is changed through the parameter, and the dialog has to show it on opening, in
    // place of the 8080 the fixture began with.
    paramOf(*tree_, 525).setValueText(0, "8181");
    command(kMenuConfigureWebInterface);
    EXPECT_TRUE(desktop_.isWindowVisible(dialog_));
    EXPECT_EQ(desktop_.dialogItemText(dialog_, 1001, 100), "8181");
    EXPECT_EQ(desktop_.dialogItemText(dialog_, 1002, 100), "127.0.0.1");

    // Closing hides the dialog without taking over the text. The next opening fills the fields
    // from the parameters again, so the typed 1 is replaced by 8181.
    type(1001, "1");
    send(platform::kMessageClose, 0);
    EXPECT_FALSE(desktop_.isWindowVisible(dialog_));
    command(kMenuConfigureWebInterface);  // unconfirmed typing is gone
    EXPECT_EQ(desktop_.dialogItemText(dialog_, 1001, 100), "8181");
}

TEST_F(TrayMenu, ConfigureBeforeTheTreeExistsDoesNothing) {
    // Without a tree there are no parameters to fill the fields from, so the command must leave
    // the dialog hidden.
    shell::tree.store(nullptr);
    command(kMenuConfigureWebInterface);
    EXPECT_FALSE(desktop_.isWindowVisible(dialog_));
}

TEST_F(TrayMenu, OkAppliesRestartsTheServerAndSaves) {
    ASSERT_TRUE(startWebServer(application_, 8080, "127.0.0.1"));
    command(kMenuConfigureWebInterface);
    type(1001, "9090");
    type(1002, "10.0.0.0/8");
    command(platform::kButtonOk);

    EXPECT_FALSE(desktop_.isWindowVisible(dialog_));
    EXPECT_EQ(value(525), "9090");
    EXPECT_EQ(value(4121), "10.0.0.0/8");
    EXPECT_EQ(model_->webPort, 9090);
    EXPECT_STREQ(model_->allowedAddresses, "10.0.0.0/8");
    // The order matters: the old server stops before its replacement starts, so two never run at
    // once. The new one gets both typed values.
    const std::vector<std::string> expected{"start 8080 127.0.0.1", "stop", "start 9090 10.0.0.0/8"};
    EXPECT_EQ(journal_->all(), expected);
    // The file is read directly after the command, so OK must have finished saving before it
    // returns.
    const std::string saved = testsupport::readFile(settingsFile());
    EXPECT_NE(saved.find("WebPort=9090"), std::string::npos) << saved;
    EXPECT_NE(saved.find("WebWhite=10.0.0.0/8"), std::string::npos) << saved;
}

// The web port and the allow-list are settings: the dialog changes them only
// under the settings lock, which a request of the web server holds while it runs.
TEST_F(TrayMenu, OkChangesTheWebSettingsOnlyUnderTheSettingsLock) {
    command(kMenuConfigureWebInterface);
    type(1001, "9090");
    type(1002, "10.0.0.0/8");
    // Taken after the dialog was opened and filled, so that OK is the one step that meets the held
    // lock. OK runs on a second thread because this one has to stay free to check the values and
    // then release the lock.
    settingsLock().lock();
    std::thread confirm([this] { command(platform::kButtonOk); });
    // The sleep only proves that nothing changes while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(value(525), "8080");
    EXPECT_EQ(value(4121), "127.0.0.1");
    EXPECT_TRUE(journal_->all().empty());
    settingsLock().unlock();
    // Joined before the values are read: releasing the lock merely lets OK continue, and its
    // changes, restart and save come afterwards.
    confirm.join();
    EXPECT_EQ(value(525), "9090");
    EXPECT_EQ(value(4121), "10.0.0.0/8");
    // No server was started in this test, so the journal holds a start with no stop before it.
    const std::vector<std::string> expected{"start 9090 10.0.0.0/8"};
    EXPECT_EQ(journal_->all(), expected);
    EXPECT_NE(testsupport::readFile(settingsFile()).find("WebPort=9090"), std::string::npos);
}

TEST_F(TrayMenu, OkWithUnchangedValuesStillRestartsAndSaves) {
    command(kMenuConfigureWebInterface);
    command(platform::kButtonOk);
    const std::vector<std::string> expected{"start 8080 127.0.0.1"};
    EXPECT_EQ(journal_->all(), expected);
    EXPECT_TRUE(std::filesystem::exists(settingsFile()));
}

TEST_F(TrayMenu, OkKeepsAnAllowListThatTheParameterRejects) {
    command(kMenuConfigureWebInterface);
    type(1001, "8081");
    // The line break makes the parameter refuse the list. The two fields are taken separately:
    // port 8081 is still applied, and the server starts with the allow-list that was kept, not
    // with the typed text.
    type(1002, "10.0.0.1\n10.0.0.2");
    command(platform::kButtonOk);
    EXPECT_EQ(value(525), "8081");
    EXPECT_EQ(value(4121), "127.0.0.1");
    const std::vector<std::string> expected{"start 8081 127.0.0.1"};
    EXPECT_EQ(journal_->all(), expected);
}

TEST_F(TrayMenu, OkWithTheWebInterfaceSwitchedOffStartsNoServer) {
    ASSERT_TRUE(startWebServer(application_, 8080, "127.0.0.1"));
    // Parameter 524 is the switch for the web interface. It is turned off while a server runs, so
    // OK must still stop that one, and save, but start no other.
    paramOf(*tree_, 524).setValueText(0, "0");
    command(kMenuConfigureWebInterface);
    command(platform::kButtonOk);
    const std::vector<std::string> expected{"start 8080 127.0.0.1", "stop"};
    EXPECT_EQ(journal_->all(), expected);
    EXPECT_EQ(shell::webServer.load(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(settingsFile()));
}

TEST_F(TrayMenu, CancelChangesNothing) {
    command(kMenuConfigureWebInterface);
    type(1001, "9090");
    type(1002, "10.0.0.0/8");
    command(platform::kButtonCancel);
    EXPECT_FALSE(desktop_.isWindowVisible(dialog_));
    EXPECT_EQ(value(525), "8080");
    EXPECT_EQ(value(4121), "127.0.0.1");
    EXPECT_TRUE(journal_->all().empty());
    // The settings file does not exist until something saves it, so its absence shows that Cancel
    // wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    command(kMenuConfigureWebInterface);
    EXPECT_EQ(desktop_.dialogItemText(dialog_, 1001, 100), "8080");
}

TEST_F(TrayMenu, ABadPortIsRefusedWithAMessageAndNothingChanges) {
    for (const char* port : {"abc", "-1", "65536", ""}) {
        command(kMenuConfigureWebInterface);
        type(1001, port);
        // The allow-list is a valid one, yet it must not be applied either: a bad port refuses the
        // whole dialog before any value is taken. The empty text counts as a bad port too.
        type(1002, "10.0.0.0/8");
        command(platform::kButtonOk);
        EXPECT_TRUE(desktop_.isWindowVisible(dialog_)) << port;  // left open for a correction
        EXPECT_EQ(value(525), "8080") << port;
        EXPECT_EQ(value(4121), "127.0.0.1") << port;
        EXPECT_EQ(model_->webPort, 8080);
    }
    EXPECT_TRUE(journal_->all().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    // One message for each of the four ports in the loop above; the log is expected to hold the
    // same number. Adding a port means changing both counts.
    EXPECT_EQ(desktop_.messages(), std::vector<std::string>(4, kPortRefusedText));
    ASSERT_TRUE(log_->waitFor(kPortRefusedText, 4));
    for (const auto& line : log_->lines()) {
        if (line.text == kPortRefusedText) {
            EXPECT_EQ(line.level, TessarelLogger::LevelWarning);
        }
    }
}

TEST_F(TrayMenu, OkAfterTheShutdownStoppedTheServerStartsNoNewOne) {
    ASSERT_TRUE(startWebServer(application_, 8080, "127.0.0.1"));
    // The shutdown has to outlast the stop itself. An OK that arrives later must find that no more
    // servers may start, or a new one would be left running while the program ends.
    EXPECT_FALSE(shutDownWebServer());
    command(kMenuConfigureWebInterface);
    type(1001, "9090");
    command(platform::kButtonOk);
    const std::vector<std::string> expected{"start 8080 127.0.0.1", "stop"};
    EXPECT_EQ(journal_->all(), expected);
    EXPECT_EQ(shell::webServer.load(), nullptr);
    EXPECT_EQ(value(525), "9090");  // the values are still taken and saved
    EXPECT_TRUE(std::filesystem::exists(settingsFile()));
}

}  // namespace
