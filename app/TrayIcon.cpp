// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayIcon.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/Version.h"
#include "platform/Thread.h"

namespace {

// The letter "T": a crossbar with softened ends, a stem with softened joins
// and foot. B body, e edge; rows and columns 2 to 13.
constexpr const char* kGlyph[kTrayIconSize] = {
    "................",  //
    "................",  //
    "..eBBBBBBBBBBe..",  //
    "..eBBBBBBBBBBe..",  //
    ".....eBBBBe.....",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......BBBB......",  //
    "......eeee......",  //
    "................",  //
    "................",  //
};

// The icon lives only for this call, so the shared record points at it just while the shell is
// notified and is cleared before the icon goes out of scope.
void iconCall(platform::NotifyAction action, int depth) {
    TrayIconImage& image = trayIconImage();
    const platform::ShellIcon icon = makeTrayIcon(depth);
    image.record.icon = &icon;
    platform::currentDesktopShell().notifyIcon(action, image.record);
    image.record.icon = nullptr;
}

}  // namespace

TrayIconImage& trayIconImage() {
    // One image serves the whole process: painting, converting and notifying work on the same
    // buffers, and a later paint replaces the colours of an earlier one.
    static TrayIconImage image;
    return image;
}

GlyphPixel trayGlyphPixel(int row, int column) noexcept {
    if (row < 0 || row >= kTrayIconSize || column < 0 || column >= kTrayIconSize) return GlyphPixel::None;
    switch (kGlyph[row][column]) {
        case 'B':
            return GlyphPixel::Body;
        case 'e':
            return GlyphPixel::Edge;
        default:
            return GlyphPixel::None;
    }
}

// A vertical gradient: row 0 gives 0x204080, row 15 gives 0x2F4FF8. From row 16 on, blue would
// pass 0xFF and carry into green.
uint32_t trayBackground(int row) noexcept {
    const uint32_t r = uint32_t(row);
    return ((0x20 + r) << 16) | ((0x40 + r) << 8) | (0x80 + 8 * r);
}

// Packs 8-bit channels into 5-6-5 bits by dropping the low ones. 0x204080 becomes 4, 16 and 16,
// packed as 0x2210.
uint16_t toColour16(uint32_t pixel) noexcept {
    const uint32_t red = (pixel >> 16) & 0xFF;
    const uint32_t green = (pixel >> 8) & 0xFF;
    const uint32_t blue = pixel & 0xFF;
    return uint16_t((blue >> 3) | ((green >> 2) << 5) | ((red >> 3) << 11));
}

// White when red or green is at least 0x80; blue is ignored. The background stays below that in
// both channels, so it comes out black in every row.
bool isMonochromeWhite(uint32_t pixel) noexcept { return (pixel & 0x808000) != 0; }

void paintTrayIcon(uint32_t bodyColour, uint32_t edgeColour) {
    uint32_t* pixels = trayIconImage().colour;
    for (int row = 0; row < kTrayIconSize; ++row) {
        for (int column = 0; column < kTrayIconSize; ++column) {
            uint32_t& pixel = pixels[row * kTrayIconSize + column];
            switch (trayGlyphPixel(row, column)) {
                case GlyphPixel::Body:
                    pixel = bodyColour;
                    break;
                case GlyphPixel::Edge:
                    pixel = edgeColour;
                    break;
                case GlyphPixel::None:
                    pixel = trayBackground(row);
                    break;
            }
        }
    }
}

int measureColourDepth(ShellWindowHandle window) {
    const int depth = platform::currentDesktopShell().colourDepth(window);
    // Kept for the tray thread, which reads this value instead of measuring again.
    shell::colourDepth.store(depth);
    return depth;
}

// Builds from the pixels last painted, so paintTrayIcon has to run first. Any depth other than 32
// or 16 takes the monochrome path.
platform::ShellIcon makeTrayIcon(int depth) {
    TrayIconImage& image = trayIconImage();
    if (depth == 32) {
        return platform::createIcon(kTrayIconSize, kTrayIconSize, 32, image.mask, image.colour);
    }
    if (depth == 16) {
        for (int n = 0; n < kTrayIconPixels; ++n) image.colour16[n] = toColour16(image.colour[n]);
        return platform::createIcon(kTrayIconSize, kTrayIconSize, 16, image.mask, image.colour16);
    }
    // The loop below only sets bits, so those of an earlier icon must be cleared first.
    std::memset(image.monochrome, 0, sizeof image.monochrome);
    for (int row = 0; row < kTrayIconSize; ++row) {
        for (int column = 0; column < kTrayIconSize; ++column) {
            if (isMonochromeWhite(image.colour[row * kTrayIconSize + column])) {
                // Each row takes two bytes, with the leftmost pixel in the highest bit: row 2,
                // column 10 sets 0x20 in byte 5.
                image.monochrome[2 * row + column / 8] |= uint8_t(0x80 >> (column % 8));
            }
        }
    }
    return platform::createIcon(kTrayIconSize, kTrayIconSize, 1, image.mask, image.monochrome);
}

void fillNotifyRecord(ShellWindowHandle window) {
    platform::NotifyRecord& record = trayIconImage().record;
    // Starts from an empty record so that no field of an earlier notification carries over.
    record = platform::NotifyRecord{};
    record.size = platform::kNotifyRecordSize;
    record.window = window;
    record.id = 0;
    record.flags = platform::kNotifyHasMessage | platform::kNotifyHasIcon | platform::kNotifyHasTip;
    record.callbackMessage = platform::kMessageTray;
    std::snprintf(record.tip, sizeof record.tip, "Tessarel %s", kTessarelVersion);
}

void addTrayIcon(ShellWindowHandle window) {
    paintTrayIcon(kStartingTrayColours.body, kStartingTrayColours.edge);
    fillNotifyRecord(window);
    const int depth = measureColourDepth(window);
    // Without a positive depth no icon is added, though the colours are painted and the record is
    // filled.
    if (depth > 0) iconCall(platform::NotifyAction::Add, depth);
}

void removeTrayIcon(ShellWindowHandle window) {
    // The record is filled afresh with the same id 0 and the given window, as when adding.
    fillNotifyRecord(window);
    const int depth = measureColourDepth(window);
    if (depth > 0) iconCall(platform::NotifyAction::Delete, depth);
}

int runTrayIconThread(const std::atomic<ShellWindowHandle>* webDialog) {
    const ShellWindowHandle window = webDialog->load();
    // A stop requested before the thread gets this far leaves the icon in its starting colours.
    if (shell::trayStopRequested.load()) return 0;
    paintTrayIcon(kRunningTrayColours.body, kRunningTrayColours.edge);
    // The depth the main worker measured; at 0 or less this builds a monochrome icon.
    TrayIconImage& image = trayIconImage();
    // Only window and id are set here; size, flags, tip and callback message stay as
    // fillNotifyRecord last left them, so the icon should have been added before this runs.
    image.record.window = window;
    image.record.id = 0;
    iconCall(platform::NotifyAction::Modify, shell::colourDepth.load());
    while (!shell::trayStopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

std::thread startTrayIconThread() {
    // Cleared before the thread exists: a 1 left by an earlier stop would make the new thread
    // return at once.
    shell::trayStopRequested.store(0);
    return platform::startNamedThread("Tray icon", platform::ThreadTuning{-2, 0},
                                      [] { runTrayIconThread(&shell::webDialog); });
}

void stopTrayIconThread(std::thread& thread) {
    // The thread looks at the flag about every 100 ms, so the join may take that long. A thread
    // that was never started or is already joined is skipped.
    shell::trayStopRequested.store(1);
    if (thread.joinable()) thread.join();
}
