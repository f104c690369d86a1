// SPDX-License-Identifier: GPL-3.0-or-later
// The tray icon's picture: a vertical gradient with the letter "T" over it,
// painted in the starting colours until the tray icon thread repaints it in
// the running colours, and turned into an icon at the display's colour depth.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "app/ShellState.h"
#include "platform/DesktopShell.h"

inline constexpr int kTrayIconSize = 16;
inline constexpr int kTrayIconPixels = kTrayIconSize * kTrayIconSize;

struct TrayIconColours {
    uint32_t body;  // 0x00RRGGBB
    uint32_t edge;
};
inline constexpr TrayIconColours kStartingTrayColours{0x9090FF, 0x5868BF};
inline constexpr TrayIconColours kRunningTrayColours{0xFFFFFF, 0x8F9FBF};

// The process-wide image buffers and notify record. The main worker uses them
// before the tray icon thread starts and after it has been joined, that thread
// in between.
struct TrayIconImage {
    uint32_t colour[kTrayIconPixels] = {};  // 0x00RRGGBB, top row first
    uint16_t colour16[kTrayIconPixels] = {};
    uint8_t monochrome[kTrayIconSize * 2] = {};  // leftmost pixel in the high bit; 1 is white
    uint8_t mask[kTrayIconSize * 2] = {};        // all opaque, never written
    platform::NotifyRecord record;
};
TrayIconImage& trayIconImage();

// The glyph's pixel kinds at (row, column).
enum class GlyphPixel { None, Body, Edge };
GlyphPixel trayGlyphPixel(int row, int column) noexcept;

// Background gradient colour of a row.
uint32_t trayBackground(int row) noexcept;

// 0x00RRGGBB to RGB 5-6-5, and whether a pixel is white in the monochrome form.
uint16_t toColour16(uint32_t pixel) noexcept;
bool isMonochromeWhite(uint32_t pixel) noexcept;

// Fills the colour bitmap with the background and the glyph.
void paintTrayIcon(uint32_t bodyColour, uint32_t edgeColour);

// The display's depth through the desktop shell, stored in shell::colourDepth.
int measureColourDepth(ShellWindowHandle window);

// An icon from the colour bitmap: 32 bits as it is, 16 bits converted, any
// other depth monochrome.
platform::ShellIcon makeTrayIcon(int depth);

// Zeroes the notify record and fills it for window, without an icon.
void fillNotifyRecord(ShellWindowHandle window);

// Start-up: paints the starting colours, fills the record, measures the depth
// and adds the icon when the depth is above 0.
void addTrayIcon(ShellWindowHandle window);
// Shutdown: removes the icon, as last painted, when the depth is above 0.
void removeTrayIcon(ShellWindowHandle window);

// The tray icon thread's body: repaints the icon in the running colours once,
// then idles until shell::trayStopRequested is set (polled every 100 ms).
int runTrayIconThread(const std::atomic<ShellWindowHandle>* webDialog);

// Clears shell::trayStopRequested and starts the thread at the lowest priority.
std::thread startTrayIconThread();
// Sets shell::trayStopRequested and joins the thread.
void stopTrayIconThread(std::thread& thread);
