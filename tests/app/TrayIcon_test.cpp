// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayIcon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "tests/app/RecordingDesktopShell.h"

namespace {

using apptest::RecordingDesktopShell;
using platform::NotifyAction;

// Reads the colour bytes back as 32-bit pixels in row order. The icon must be a 32-bit one: a
// monochrome icon holds 32 bytes, far fewer than the copy takes.
std::vector<uint32_t> colourPixels(const platform::ShellIcon& icon) {
    std::vector<uint32_t> pixels(kTrayIconPixels);
    std::memcpy(pixels.data(), icon.colourBits.data(), sizeof(uint32_t) * pixels.size());
    return pixels;
}

// Each row takes two bytes, with the leftmost pixel in the high bit. Row 2, column 3 is therefore
// byte 4 shifted right by 4.
bool monochromeBit(const platform::ShellIcon& icon, int row, int column) {
    return (icon.colourBits[size_t(2 * row + column / 8)] >> (7 - column % 8)) & 1;
}

TEST(TrayIconPicture, GlyphHas56BodyAnd10EdgePixelsFillingRowsAndColumns2To13) {
    int body = 0, edge = 0;
    // The start values lie outside the 0 to 15 grid, so the first glyph pixel found replaces all
    // four. An empty glyph would leave 99 and -1 and fail the bounds below.
    int top = 99, bottom = -1, left = 99, right = -1;
    for (int row = 0; row < kTrayIconSize; ++row) {
        for (int column = 0; column < kTrayIconSize; ++column) {
            const GlyphPixel kind = trayGlyphPixel(row, column);
            if (kind == GlyphPixel::None) continue;
            (kind == GlyphPixel::Body ? body : edge)++;
            top = std::min(top, row), bottom = std::max(bottom, row);
            left = std::min(left, column), right = std::max(right, column);
        }
    }
    EXPECT_EQ(body, 56);
    EXPECT_EQ(edge, 10);
    EXPECT_EQ(top, 2);
    EXPECT_EQ(bottom, 13);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(right, 13);
}

TEST(TrayIconPicture, PaintingPutsTheGlyphOverTheRowGradient) {
    EXPECT_EQ(trayBackground(0), 0x204080u);
    // From row 0 to row 15 the colour grows by 0x0F0F78, which is 15 steps of 0x010108: one in
    // red, one in green and eight in blue.
    EXPECT_EQ(trayBackground(15), 0x2F4FF8u);
    paintTrayIcon(kStartingTrayColours.body, kStartingTrayColours.edge);
    const uint32_t* pixels = trayIconImage().colour;
    for (int row = 0; row < kTrayIconSize; ++row) {
        for (int column = 0; column < kTrayIconSize; ++column) {
            const GlyphPixel kind = trayGlyphPixel(row, column);
            // The glyph colours are written out here instead of being taken from
            // kStartingTrayColours, so a changed constant fails the test. Background pixels are
            // compared with trayBackground(), whose two end rows are checked above.
            const uint32_t expected = kind == GlyphPixel::Body   ? 0x9090FFu
                                      : kind == GlyphPixel::Edge ? 0x5868BFu
                                                                 : trayBackground(row);
            ASSERT_EQ(pixels[row * kTrayIconSize + column], expected) << row << "," << column;
        }
    }
}

// The 16-bit form keeps the top 5, 6 and 5 bits of red, green and blue: 0x9090FF gives 18, 36 and
// 31, packed as 0x949F. In this table the white pixels are exactly those with green of at least
// 0x80; 0x2F4FF8 stays black despite its strong blue.
TEST(TrayIconPicture, ColourConversionsOfKnownPixels) {
    struct Case {
        uint32_t pixel;
        uint16_t colour16;
        bool white;
    } cases[] = {
        {0xFFFFFF, 0xFFFF, true},  {0x9090FF, 0x949F, true},  {0x5868BF, 0x5B57, false},
        {0x8F9FBF, 0x8CF7, true},  {0x204080, 0x2210, false}, {0x2F4FF8, 0x2A7F, false},
        {0x008000, 0x0400, true},  {0x00007F, 0x000F, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toColour16(c.pixel), c.colour16) << std::hex << c.pixel;
        EXPECT_EQ(isMonochromeWhite(c.pixel), c.white) << std::hex << c.pixel;
    }
}

TEST(TrayIconPicture, IconAtEachDepth) {
    RecordingDesktopShell desktop;
    // makeTrayIcon() takes its picture from the shared image, so the painting has to come first.
    // It also makes the test independent of the colours an earlier test left there.
    paintTrayIcon(kStartingTrayColours.body, kStartingTrayColours.edge);
    const uint32_t* colour = trayIconImage().colour;

    const platform::ShellIcon full = makeTrayIcon(32);
    EXPECT_EQ(full.bitsPerPixel, 32);
    EXPECT_EQ(colourPixels(full), std::vector<uint32_t>(colour, colour + kTrayIconPixels));

    const platform::ShellIcon reduced = makeTrayIcon(16);
    ASSERT_EQ(reduced.bitsPerPixel, 16);
    ASSERT_EQ(reduced.colourBits.size(), size_t(kTrayIconPixels) * 2);
    for (int n = 0; n < kTrayIconPixels; ++n) {
        // The low byte of each 16-bit pixel comes first. The size assertion above keeps both
        // indexes inside the buffer.
        const uint16_t pixel = uint16_t(reduced.colourBits[2 * n] | reduced.colourBits[2 * n + 1] << 8);
        ASSERT_EQ(pixel, toColour16(colour[n])) << n;
    }

    // Depths other than 32 and 16 give the one-bit form, even 24 and the values 0 and -1. Its size
    // is 16 rows of two bytes, hence 32.
    for (int depth : {24, 8, 0, -1}) {
        const platform::ShellIcon mono = makeTrayIcon(depth);
        EXPECT_EQ(mono.bitsPerPixel, 1) << depth;
        EXPECT_EQ(mono.colourBits.size(), 32u);
    }
    for (const platform::ShellIcon& icon : {full, reduced, makeTrayIcon(24)}) {
        EXPECT_EQ(icon.width, 16);
        EXPECT_EQ(icon.height, 16);
        EXPECT_EQ(icon.planes, 1);
        EXPECT_EQ(icon.andMask, std::vector<uint8_t>(32, 0));  // every pixel opaque
    }
}

TEST(TrayIconPicture, MonochromeShowsTheBodyInStartingAndTheWholeGlyphInRunningColours) {
    RecordingDesktopShell desktop;
    for (bool running : {false, true}) {
        const TrayIconColours colours = running ? kRunningTrayColours : kStartingTrayColours;
        paintTrayIcon(colours.body, colours.edge);
        const platform::ShellIcon mono = makeTrayIcon(24);
        for (int row = 0; row < kTrayIconSize; ++row) {
            for (int column = 0; column < kTrayIconSize; ++column) {
                const GlyphPixel kind = trayGlyphPixel(row, column);
                // The starting edge 0x5868BF turns black and the running edge 0x8F9FBF white,
                // while the body is white in both sets. The glyph therefore looks one pixel wider
                // at its edges once the program runs.
                const bool white = kind == GlyphPixel::Body || (running && kind == GlyphPixel::Edge);
                ASSERT_EQ(monochromeBit(mono, row, column), white) << running << " " << row << "," << column;
            }
        }
        // The crossbar row, leftmost pixel in the high bit: columns 3-12, or 2-13 with the edges.
        EXPECT_EQ(mono.colourBits[4], running ? 0x3F : 0x1F);
        // Bytes 4 and 5 belong to row 2. 0x1F and 0xF8 set columns 3-7 and 8-12; 0x3F and 0xFC set
        // 2-7 and 8-13.
        EXPECT_EQ(mono.colourBits[5], running ? 0xFC : 0xF8);
    }
}

TEST(TrayIconPicture, NotifyRecordIsFilledWithoutAnIcon) {
    // Leftovers are planted to show that filling clears them. The pointer is not a real object and
    // must not be followed before fillNotifyRecord() resets it.
    trayIconImage().record.icon = reinterpret_cast<const platform::ShellIcon*>(0x1);
    trayIconImage().record.tip[100] = 'x';
    fillNotifyRecord(77);
    const platform::NotifyRecord& record = trayIconImage().record;
    EXPECT_EQ(record.size, 504u);
    EXPECT_EQ(record.window, 77u);
    EXPECT_EQ(record.id, 0u);
    EXPECT_EQ(record.flags, 7u);
    EXPECT_EQ(record.callbackMessage, 0x400u);
    EXPECT_EQ(record.icon, nullptr);
    EXPECT_STREQ(record.tip, "Tessarel 4.0.1");
    // The string comparison above stops at the first zero, so it would miss the 'x' planted
    // further on. This checks that the rest of the tip is cleared too.
    EXPECT_EQ(record.tip[100], 0);
}

// The icon is added and removed only on a display with a depth; its form follows the depth.
TEST(TrayIconAddRemove, FollowsTheColourDepth) {
    struct Case {
        int depth;
        int bitsPerPixel;  // 0: no icon calls at all
    } cases[] = {{32, 32}, {16, 16}, {24, 1}, {8, 1}, {0, 0}, {-1, 0}};
    for (const Case& c : cases) {
        RecordingDesktopShell desktop(c.depth);
        // A value that no case uses, so the check after addTrayIcon() proves that the depth was
        // stored, also for 0 and -1 where no icon is added.
        shell::colourDepth.store(12345);
        addTrayIcon(55);
        EXPECT_EQ(shell::colourDepth.load(), c.depth);
        removeTrayIcon(55);
        const auto calls = desktop.iconCalls();
        if (c.bitsPerPixel == 0) {
            EXPECT_TRUE(calls.empty()) << c.depth;
            continue;
        }
        ASSERT_EQ(calls.size(), 2u) << c.depth;
        EXPECT_EQ(calls[0].action, NotifyAction::Add);
        EXPECT_EQ(calls[1].action, NotifyAction::Delete);
        for (const auto& call : calls) {
            // The shell copied the icon during the call. The pointer inside the recorded record
            // must not be used here, since the icon it named need not exist any more.
            ASSERT_TRUE(call.icon.has_value());
            EXPECT_EQ(call.icon->bitsPerPixel, c.bitsPerPixel);
            EXPECT_EQ(call.record.window, 55u);
            EXPECT_EQ(call.record.flags, 7u);
            EXPECT_STREQ(call.record.tip, "Tessarel 4.0.1");
        }
        EXPECT_EQ(trayIconImage().record.icon, nullptr);  // cleared after each call
    }
}

// Supplies a dialog handle for the icon thread and ends the thread after each test, even when an
// assertion left the body early. Destroying a joinable std::thread would terminate the process.
// stopTrayIconThread() must therefore accept a thread that was already stopped or not started.
class TrayIconThread : public ::testing::Test {
protected:
    void SetUp() override { shell::webDialog.store(31); }
    void TearDown() override {
        stopTrayIconThread(thread_);
        shell::webDialog.store(0);
    }
    std::thread thread_;
};

TEST_F(TrayIconThread, RepaintsInRunningColoursOnceAndStopsPromptly) {
    RecordingDesktopShell desktop(32);
    addTrayIcon(shell::webDialog.load());
    thread_ = startTrayIconThread();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first call is the Add made above, the second the thread's repaint. The loop ends as soon
    // as both are there; after ten seconds the assertion below reports the missing one.
    while (desktop.iconCalls().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto calls = desktop.iconCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].action, NotifyAction::Modify);
    EXPECT_EQ(calls[1].record.window, 31u);
    EXPECT_EQ(calls[1].record.flags, 7u);
    const auto pixels = colourPixels(*calls[1].icon);
    // Row 2 is the crossbar: column 5, index 37, lies in the body and column 2, index 34, is its
    // left edge.
    EXPECT_EQ(pixels[2 * kTrayIconSize + 5], 0xFFFFFFu);   // body
    EXPECT_EQ(pixels[2 * kTrayIconSize + 2], 0x8F9FBFu);   // edge
    EXPECT_EQ(pixels[0], trayBackground(0));

    // It polls every 100 ms; the generous bound only keeps a loaded machine from failing the test.
    const auto start = std::chrono::steady_clock::now();
    stopTrayIconThread(thread_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Removal uses the picture as the thread left it.
    removeTrayIcon(shell::webDialog.load());
    calls = desktop.iconCalls();
    // Exactly three calls, so the thread repainted once and added nothing between the check above
    // and its end.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].action, NotifyAction::Delete);
    EXPECT_EQ(colourPixels(*calls[2].icon), pixels);
}

TEST_F(TrayIconThread, AStopRequestedBeforeItRunsEndsItWithoutRepainting) {
    RecordingDesktopShell desktop(32);
    shell::trayStopRequested.store(1);
    // Called directly on the test's own thread, so it has finished when the icon calls are read.
    // If it ignored the stop request, this line would not return.
    EXPECT_EQ(runTrayIconThread(&shell::webDialog), 0);
    EXPECT_TRUE(desktop.iconCalls().empty());
}

}  // namespace
