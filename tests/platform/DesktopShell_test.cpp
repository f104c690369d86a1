// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DesktopShell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/Files.h"

namespace {

using platform::DesktopEnvironment;
using platform::WindowMessage;

// Exercises the headless desktop shell and the helpers beside it: the process-wide current shell,
// the message queue, dialog items, the search for a browser program and the building of an icon.
// Messages go in with post() and reach a window's callback when serviceEvents() runs, and dialog
// state is read back from the same shell object. The browser tests put their own script in a
// temporary folder and pass that folder as the search path, so the outcome does not depend on what
// the machine has installed.
TEST(DesktopShell, TheProcessStartsHeadlessWithoutAColourDepth) {
    EXPECT_NE(dynamic_cast<platform::HeadlessDesktopShell*>(&platform::currentDesktopShell()), nullptr);
    platform::HeadlessDesktopShell headless(DesktopEnvironment{});
    EXPECT_EQ(headless.colourDepth(1), 0);
    EXPECT_FALSE(headless.popupMenu(1, {{1, "x"}}));
    // No desktop session: nothing is started and the caller is told so.
    EXPECT_FALSE(headless.openUrl("http://127.0.0.1:8080/"));
}

TEST(DesktopShell, InstalledShellReplacesTheHeadlessOneUntilRemoved) {
    platform::HeadlessDesktopShell other(DesktopEnvironment{});
    platform::setCurrentDesktopShell(&other);
    EXPECT_EQ(&platform::currentDesktopShell(), &other);
    // The shell is registered by address and this one is a local object, so it has to be removed
    // before the test returns; otherwise later tests would reach a destroyed shell.
    platform::setCurrentDesktopShell(nullptr);
    EXPECT_NE(&platform::currentDesktopShell(), &other);
}

TEST(DesktopShell, ServiceDispatchesQueuedMessagesInOrderAndDropsNullAndUnknownWindows) {
    platform::HeadlessDesktopShell shell(DesktopEnvironment{});
    std::vector<std::pair<uint32_t, uintptr_t>> seen;
    const platform::WindowHandle window =
        shell.createDialog({"Caption", 10, 10, {}}, [&](platform::WindowHandle handle, uint32_t code, uintptr_t w, intptr_t) {
            EXPECT_EQ(handle, window);
            seen.emplace_back(code, w);
            return intptr_t(0);
        });
    EXPECT_FALSE(shell.isWindowVisible(window));  // created hidden
    shell.post({window, platform::kMessageCommand, 5, 0});
    shell.post({window, platform::kMessageNull, 0, 0});
    // No dialog was created with this handle, so the message must vanish without reaching the
    // callback.
    shell.post({window + 100, platform::kMessageCommand, 6, 0});
    shell.post({window, platform::kMessageClose, 0, 0});
    // The result counts dispatched messages only: four were posted, but the null one and the one
    // for the unknown window are not counted.
    EXPECT_EQ(shell.serviceEvents(), 2u);
    const std::vector<std::pair<uint32_t, uintptr_t>> expected{{platform::kMessageCommand, 5}, {platform::kMessageClose, 0}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(shell.serviceEvents(), 0u);  // never waits on an empty queue
}

TEST(DesktopShell, ServiceStopsAfterTheMessageThatAsksForIt) {
    platform::HeadlessDesktopShell shell(DesktopEnvironment{});
    bool quit = false;
    const auto window = shell.createDialog({}, [&](platform::WindowHandle, uint32_t, uintptr_t w, intptr_t) {
        if (w == 1) quit = true;
        return intptr_t(0);
    });
    for (uintptr_t n = 0; n < 4; ++n) shell.post({window, platform::kMessageCommand, n, 0});
    // The condition turns true while the message with n = 1 is handled, so n = 0 and n = 1 are
    // dispatched and 2 and 3 stay in the queue.
    EXPECT_EQ(shell.serviceEvents([&] { return quit; }), 2u);
    ASSERT_TRUE(shell.takeEvent().has_value());  // the rest stay queued
}

TEST(DesktopShell, DialogItemsStartWithTheirTextAndAreCutOnRead) {
    platform::HeadlessDesktopShell shell(DesktopEnvironment{});
    const auto window = shell.createDialog(
        {"Caption", 10, 10, {{7, platform::ControlKind::Edit, "initial", 0, 0, 1, 1}}}, {});
    EXPECT_EQ(shell.dialogItemText(window, 7, 100), "initial");
    shell.setDialogItemText(window, 7, "abcdef");
    // The limit is the number of characters returned, with no place taken off for a terminator.
    EXPECT_EQ(shell.dialogItemText(window, 7, 3), "abc");
    // An item number the dialog does not have reads as empty text.
    EXPECT_EQ(shell.dialogItemText(window, 8, 100), "");
    shell.showWindow(window, true);
    EXPECT_TRUE(shell.isWindowVisible(window));
}

// Prepares an empty program folder for each test; the test writes the program itself, so it can
// choose the body and the mode.
class BrowserCommand : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(bin_);
        program_ = bin_ + "/xdg-open";
    }
    void writeProgram(const std::string& body, mode_t mode = 0755) {
        // The temporary stream closes at the end of this statement. The script is then complete
        // before it gets its mode, and it is not still open for writing when it is run, which the
        // kernel would refuse.
        std::ofstream(program_) << body;
        chmod(program_.c_str(), mode);
    }
    testsupport::TempFolder folder_;
    // Must stay below folder_, because members are initialised in the order of their declaration.
    std::string bin_ = folder_.path() + "/bin";
    std::string program_;
};

TEST_F(BrowserCommand, NeedsADesktopSessionAndAnExecutableOnThePath) {
    writeProgram("#!/bin/sh\n");
    // The usable folder comes last, so the search has to get past a relative entry and a missing
    // folder.
    const std::string path = "relative/bin:/nonexistent:" + bin_;
    const std::vector<std::string> expected{program_, "http://127.0.0.1:80/"};
    struct Case {
        std::optional<std::string> display, wayland, path;
        bool found;
    } cases[] = {
        {":0", std::nullopt, path, true},
        {std::nullopt, "wayland-0", path, true},
        {"", "", path, false},  // set but empty is no session
        {std::nullopt, std::nullopt, path, false},
        {":0", std::nullopt, std::nullopt, false},
        {":0", std::nullopt, "/nonexistent", false},
    };
    for (const Case& c : cases) {
        auto command = platform::browserCommand({c.display, c.wayland, c.path}, "http://127.0.0.1:80/");
        EXPECT_EQ(command.has_value(), c.found) << c.display.value_or("-") << " " << c.path.value_or("-");
        if (command) {
            EXPECT_EQ(*command, expected);
        }
    }
    writeProgram("#!/bin/sh\n", 0644);  // not executable
    EXPECT_FALSE(platform::browserCommand({":0", std::nullopt, bin_}, "x").has_value());
}

TEST_F(BrowserCommand, TheAddressReachesTheProgramAsOneArgumentWithoutACommandInterpreter) {
    const std::string record = folder_.path() + "/args";
    const std::string marker = folder_.path() + "/marker";
    // The script records the argument count and then each argument, each followed by a bar. It
    // writes to a temporary name and renames it, so the waiting test never reads a half-written
    // record.
    writeProgram("#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
    // A command interpreter would split this address at the space and run touch at the semicolon
    // or in the substitutions, which would create the marker.
    const std::string url = "http://127.0.0.1:1/a b;touch " + marker + "&$(touch " + marker + ")`touch " + marker + "`";
    platform::HeadlessDesktopShell shell({":0", std::nullopt, bin_});
    ASSERT_TRUE(shell.openUrl(url));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The program runs in a process of its own, so its record has to be waited for.
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testsupport::readFile(record), "1|" + url + "|");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DesktopShellIcon, CreateIconCopiesMaskAndWordAlignedRows) {
    const uint8_t mask[32] = {0xFF};
    const uint8_t bits[64] = {1, 2, 3};
    // A row of 16 pixels at 1 bit takes 2 bytes, which is already word-aligned, so 16 rows need 32
    // bytes. The colour array holds 64, which shows that the size copied comes from the
    // dimensions.
    auto mono = platform::createIcon(16, 16, 1, mask, bits);
    EXPECT_EQ(mono.planes, 1);
    EXPECT_EQ(mono.andMask.size(), 32u);
    EXPECT_EQ(mono.andMask[0], 0xFF);
    EXPECT_EQ(mono.colourBits.size(), 32u);
    EXPECT_EQ(mono.colourBits[2], 3);
}

}  // namespace
